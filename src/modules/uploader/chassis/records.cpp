// uploader.chassis: the publish strategy, the result records, the error
// classes and the small builders the platform uploaders share.
#include "chassis.hpp"

namespace ravik::chassis {

using namespace nb::literals;

namespace {

// The default message of a login found expired during an operation.
constexpr const char *kLoginExpiredMessage = "cookie 已失效，请重新扫码登录";

// A new PlatformResultExtras for a login found expired mid-operation; the
// message is stored as given.
nb::dict build_login_expired_result(nb::object message) {
    nb::dict result;
    result["success"] = false;
    result["message"] = message;
    result["account_issue"] = true;
    result["issue_type"] = "login_expired";
    result["safe_to_retry"] = true;
    return result;
}

// One console message: the emoji, one blank, the text.
nb::object msg(nb::object emoji, nb::object text) {
    return nb::str("{} {}").attr("format")(emoji, text);
}

// A new LoginResult; the account file is kept as text.
nb::dict build_login_result(nb::object success, nb::object status, nb::object message,
                            nb::object account_file, nb::object qrcode,
                            nb::object current_url) {
    nb::dict result;
    result["success"] = success;
    result["status"] = status;
    result["message"] = message;
    result["account_file"] =
        PyUnicode_Check(account_file.ptr()) ? account_file : nb::object(nb::str(account_file));
    result["qrcode"] = qrcode;
    result["current_url"] = current_url;
    return result;
}

// A plain exception class of this module.
nb::object error_class(const char *name, PyObject *base, const char *doc) {
    return new_class(nb::str(kModuleName), name, nb::make_tuple(nb::handle(base)), nb::str(doc));
}

}  // namespace

void add_records(nb::module_ &m) {
    // An enumeration whose members are also strings: bases (str, Enum).
    nb::list strategies;
    strategies.append(nb::make_tuple("IMMEDIATE", "immediate"));
    strategies.append(nb::make_tuple("SCHEDULED", "scheduled"));
    m.attr("PublishStrategy") =
        G.get("Enum")("PublishStrategy", strategies, "module"_a = kModuleName,
                      "qualname"_a = "PublishStrategy",
                      "type"_a = type_object(&PyUnicode_Type));

    nb::object bool_type = type_object(&PyBool_Type);
    nb::object str_type = type_object(&PyUnicode_Type);

    // PlatformResult: every key required.
    nb::dict result_fields;
    result_fields["success"] = bool_type;
    result_fields["message"] = str_type;
    nb::object platform_result = G.get("TypedDict")("PlatformResult", result_fields);
    platform_result.attr("__module__") = kModuleName;
    m.attr("PlatformResult") = platform_result;

    // class PlatformResultExtras(PlatformResult, total=False), made through
    // the TypedDict metaclass as that class statement makes it.
    nb::dict extra_fields;
    extra_fields["result_url"] = str_type;
    extra_fields["result_id"] = str_type;
    extra_fields["account_issue"] = bool_type;
    extra_fields["issue_type"] = str_type;
    extra_fields["safe_to_retry"] = bool_type;
    ClassStatement extras(nb::str(kModuleName), "PlatformResultExtras",
                          nb::make_tuple(platform_result), nb::none(), kwargs({{"total", nb::handle(Py_False)}}));
    extras.ns()["__annotations__"] = extra_fields;
    m.attr("PlatformResultExtras") = extras.create();

    m.attr("AccountRestrictedError") = error_class(
        "AccountRestrictedError", PyExc_Exception,
        "平台限制发布(风控、限流或封禁)。平台 upload 捕获后以 account_issue=True 报告结果。");
    m.attr("LoginExpiredError") = error_class(
        "LoginExpiredError", PyExc_RuntimeError,
        "登录在选择或提交媒体之前失效,调用方可安全地恢复一次。");

    m.def("build_login_expired_result", &build_login_expired_result,
          "message"_a.none() = kLoginExpiredMessage,
          nb::sig("def build_login_expired_result(message: str = 'cookie 已失效，请重新扫码登录') "
                  "-> PlatformResultExtras"),
          "Return a new result for a login found expired during a platform operation.");
    m.def("_msg", &msg, "emoji"_a.none(), "text"_a.none(),
          nb::sig("def _msg(emoji: str, text: str) -> str"),
          "Return one console message: the emoji, one blank and the text.");
    m.def("_build_login_result", &build_login_result, "success"_a.none(), "status"_a.none(),
          "message"_a.none(), "account_file"_a.none(), "qrcode"_a.none() = nb::none(),
          "current_url"_a.none() = "",
          nb::sig("def _build_login_result(success: bool, status: str, message: str, "
                  "account_file: str, qrcode: Optional[dict] = None, current_url: str = '') "
                  "-> dict"),
          "Return a new LoginResult dict.");
}

}  // namespace ravik::chassis
