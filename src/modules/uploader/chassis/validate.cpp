// uploader.chassis: the checks of BasePlatformUploader that need no browser:
// one media file, a scheduled publish time, and the publish parameters of a
// task. The supported suffixes and the lead time are read from the class the
// check is called on, at each call, so a platform class may set its own.
#include "chassis.hpp"

namespace ravik::chassis {

using namespace nb::literals;

namespace {

// Checks media paths, publish times and publish parameters, and attaches these checks to a Python
// class body. The two media checks share one routine and differ only in the record of attribute
// name and message texts they pass to it. They and the time check raise a Python exception on bad
// input and otherwise return the value to use, while the parameter check returns a dict that
// describes the problem. That last check tests only that paths exist, so a pass says nothing about
// file type or suffix.
struct MediaKind {
    const char *extensions_attr;
    const char *missing;      // FileNotFoundError
    const char *not_a_file;   // ValueError
    const char *unsupported;  // ValueError, followed by the suffix
};

constexpr MediaKind kVideo{"SUPPORTED_VIDEO_EXTENSIONS", "视频文件不存在: ", "视频路径不是文件: ",
                           "不支持的视频格式: "};
constexpr MediaKind kImage{"SUPPORTED_IMAGE_EXTENSIONS", "图片文件不存在: ", "图片路径不是文件: ",
                           "不支持的图片格式: "};

// The resolved path of an existing regular file with a supported suffix.
nb::object validate_media(nb::handle cls, nb::handle file_path, const MediaKind &kind) {
    // Resolving first makes the path absolute, so the messages and the returned value do not
    // depend on the working directory.
    nb::object path = G.get("Path")(file_path).attr("expanduser")().attr("resolve")();
    nb::object shown = nb::str(path);
    // Existence is tested before the file type because is_file() is also false for a missing path,
    // which would then get the wrong exception type.
    if (!truthy(path.attr("exists")()))
        raise_with(PyExc_FileNotFoundError, concat(kind.missing, shown));
    if (!truthy(path.attr("is_file")()))
        raise_with(PyExc_ValueError, concat(kind.not_a_file, shown));

    nb::object suffix = path.attr("suffix");
    nb::object supported = cls.attr(kind.extensions_attr);
    // The suffix keeps its dot and is lowercased, so clip.MP4 is looked up as ".mp4" and the class
    // must list its entries in that form. A result of -1 means that a Python error is already set.
    int found = PySequence_Contains(supported.ptr(), suffix.attr("lower")().ptr());
    if (found < 0)
        throw nb::python_error();
    if (!found) {
        // Sorting a new list leaves the class's own container untouched and gives the message a
        // fixed order even for a set.
        nb::object listed = steal_or_throw(PySequence_List(supported.ptr()));
        if (PyList_Sort(listed.ptr()) < 0)
            throw nb::python_error();
        nb::object message = concat(kind.unsupported, suffix) + nb::str("，当前支持: ") +
                             nb::str(", ").attr("join")(listed);
        raise_with(PyExc_ValueError, message);
    }
    return path;
}

nb::object validate_video_file(nb::handle cls, nb::handle file_path) {
    return validate_media(cls, file_path, kVideo);
}

nb::object validate_image_file(nb::handle cls, nb::handle file_path) {
    return validate_media(cls, file_path, kImage);
}

// 0 for "publish at once"; else the given date-time, which must lie more
// than the class's lead time after now.
nb::object validate_publish_date(nb::handle cls, nb::handle publish_date) {
    // This comes before the type check, which would refuse both values; None is turned into 0 so
    // that callers have one value to test.
    if (publish_date.is_none() || publish_date.equal(nb::int_(0)))
        return nb::int_(0);

    nb::object datetime = G.get("datetime");
    // Subclasses of datetime pass, but a plain date or a nonzero number does not.
    int is_datetime = PyObject_IsInstance(publish_date.ptr(), datetime.ptr());
    if (is_datetime < 0)
        throw nb::python_error();
    if (!is_datetime)
        raise(PyExc_TypeError, "publish_date 必须是 datetime 类型或 0");

    nb::object tzinfo = publish_date.attr("tzinfo");
    // Python refuses to order a naive date-time against an aware one, so now is taken in the zone
    // of the given value, or as naive local time if it has none.
    nb::object now = truthy(tzinfo) ? datetime.attr("now")("tz"_a = tzinfo) : datetime.attr("now")();
    if (publish_date <= now)
        raise(PyExc_ValueError, "定时发布时间必须晚于当前时间");
    // Equality fails too: with now at 10:00 and a lead of two hours, 11:30 and 12:00 are refused
    // and 12:01 passes.
    if (publish_date <= now + cls.attr("MIN_SCHEDULE_LEAD_TIME"))
        raise(PyExc_ValueError, "定时发布时间必须大于当前时间 2 小时");
    return nb::borrow(publish_date);
}

nb::dict error_record(nb::handle message) {
    nb::dict record;
    record["success"] = false;
    record["message"] = message;
    return record;
}

bool path_exists(nb::handle path) {
    return truthy(G.get("os").attr("path").attr("exists")(path));
}

// None when the publish parameters pass, else {"success": False, "message": ...}.
nb::object validate_base_args(nb::handle params) {
    nb::object get = params.attr("get");
    if (get("content_type").equal(nb::str("video"))) {
        nb::object video = get("video_file");
        // The truth test comes first so that a missing key, which a dict's get returns as None,
        // never reaches os.path.exists.
        if (!truthy(video) || !path_exists(video))
            return error_record(concat("视频文件不存在: ", text_of(video)));
        return nb::none();
    }
    if (get("content_type").equal(nb::str("note"))) {
        nb::object images = get("images");
        // A missing key, None and an empty list all become an empty list and share the error
        // below.
        if (!truthy(images))
            images = nb::list();
        if (!truthy(images))
            return error_record(nb::str("图文模式需要提供图片"));
        for (nb::handle image : images) {
            if (!path_exists(image))
                return error_record(concat("图片文件不存在: ", text_of(image)));
        }
        return nb::none();
    }
    return nb::none();
}

}  // namespace

// The first three are class methods because they read attributes of the class they are called on,
// or hand it on; the last needs no class.
void add_validators(const ClassBody &body) {
    body.put_classmethod(
        "validate_video_file",
        body.function("validate_video_file", &validate_video_file, "cls"_a.none(),
                      "file_path"_a.none(),
                      nb::sig("def validate_video_file(cls, file_path: str | pathlib.Path) "
                              "-> pathlib.Path"),
                      "Return the resolved path of a supported video file; raise otherwise."));
    body.put_classmethod(
        "validate_image_file",
        body.function("validate_image_file", &validate_image_file, "cls"_a.none(),
                      "file_path"_a.none(),
                      nb::sig("def validate_image_file(cls, file_path: str | pathlib.Path) "
                              "-> pathlib.Path"),
                      "Return the resolved path of a supported image file; raise otherwise."));
    body.put_classmethod(
        "validate_publish_date",
        body.function("validate_publish_date", &validate_publish_date, "cls"_a.none(),
                      "publish_date"_a.none(),
                      nb::sig("def validate_publish_date(cls, publish_date: "
                              "datetime.datetime | int | None) -> datetime.datetime | int"),
                      "Return 0 to publish at once, else the date-time if it is far enough ahead."));
    body.put_staticmethod(
        "validate_base_args",
        body.function("validate_base_args", &validate_base_args, "params"_a.none(),
                      nb::sig("def validate_base_args(params: dict) "
                              "-> typing.Optional[PlatformResultExtras]"),
                      "Return None when the publish parameters pass, else an error record."));
}

}  // namespace ravik::chassis
