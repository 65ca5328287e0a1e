// publish.content: which title and description a video is published with,
// video lists, per-platform title cuts and the resolution of user paths.
//
// Every name the functions use (the settings, the constants, the helper
// modules, and the module's own functions) is read from the module namespace
// at each call, so rebinding one of them takes effect at the next call.
#include <ravik/py.hpp>

#include <string>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Bound to the module at the start of its load. The functions below find each other, the settings
// and os, random and json through it, so a name they get must have been set in the module body.
ravik::Globals G;

nb::object str_of(nb::handle value) { return nb::str(value); }

using ravik::truthy;

// Blank: false as a truth value, or nothing left after stripping whitespace.
bool is_blank(nb::handle value) {
    // Tested first so that None counts as blank and never reaches strip, which it does not have.
    if (!truthy(value))
        return true;
    return !truthy(value.attr("strip")());
}

using ravik::unpack_two;

// The value goes in as an argument of a fixed "{}{}{}" pattern, so braces in a title such as
// "{new}" are printed as they are and not read as format fields.
void say(const std::string &prefix, nb::handle value, const char *suffix = "") {
    nb::str text(prefix.c_str());
    ravik::print(nb::str("{}{}{}").format(text, str_of(value), nb::str(suffix)));
}

// A missing file or a missing "templates" key gives an empty list, which callers take as nothing
// to fill from. A file that exists but does not parse raises to the caller.
nb::object load_content_templates() {
    nb::object file = G.get("CONTENT_TEMPLATES_FILE");
    if (!nb::cast<bool>(file.attr("exists")()))
        return nb::list();
    nb::object data = ravik::load_json(G.get("json"), file, "utf-8");
    return data.attr("get")("templates", nb::list());
}

// A missing key gives "", so a template may carry just one of the two fields.
nb::object template_field(nb::handle tpl, const char *key) {
    return tpl.attr("get")(key, "");
}

// Replaces just the blank fields: title "A" with desc "  " keeps "A" and takes the template's
// desc. With no templates both values come back as given, None included.
nb::object fill_empty_content(nb::object title, nb::object desc) {
    bool title_empty = is_blank(title);
    bool desc_empty = is_blank(desc);
    if (!title_empty && !desc_empty)
        return nb::make_tuple(title, desc);

    nb::object templates = G.get("load_content_templates")();
    if (!truthy(templates))
        return nb::make_tuple(title, desc);

    // One template serves both fields.
    nb::object tpl = G.get("random").attr("choice")(templates);
    if (title_empty)
        title = template_field(tpl, "title");
    if (desc_empty)
        desc = template_field(tpl, "desc");
    say("[AUTO] 标题/描述为空，已自动填充: ", title);
    return nb::make_tuple(title, desc);
}

// The text after the last "/", cut before its last "." when it has one.
nb::object config_stem(nb::handle video_file) {
    // For "/v/clip.final.mp4" the base is "clip.final.mp4" and the result "clip.final"; a name
    // without a "." comes back whole.
    nb::object base = str_of(video_file).attr("rsplit")("/", 1)[nb::int_(-1)];
    return base.attr("rsplit")(".", 1)[nb::int_(0)];
}

// Imports at the call, not when this module loads, so a failure to import shows up at the step
// that asks for the name.
nb::object framelens(const char *name) { return ravik::import_from("utils.framelens", name); }

// Tries five sources in order and returns from the first that yields something; a step that yields
// nothing falls through to the next.
nb::object get_video_content(nb::object video_file, nb::object default_title,
                             nb::object default_desc, nb::object auto_generate,
                             nb::object force) {
    // These two are fetched outside the try of step 3, so failing to get them reaches the caller,
    // even when the command line supplies the title.
    nb::object load_video_config = framelens("load_video_config");
    nb::object config_exists = framelens("config_exists");

    // 1. Values given on the command line win outright.
    if (!is_blank(default_title) || !is_blank(default_desc)) {
        // One non-blank value is enough, and the other is returned untouched: title "A" with an
        // empty desc gives ("A", "") without consulting the JSON file or a template.
        say("[AUTO] 使用命令行指定的标题: ", default_title);
        return nb::make_tuple(default_title, default_desc);
    }

    // 2. The video's own JSON file.
    nb::object config = load_video_config(video_file);
    // force acts twice: it skips the JSON file in step 2 and lets step 3 run although that file
    // exists. It does not replace auto_generate, which must still be true.
    bool forced = truthy(force);
    if (truthy(config) && !forced) {
        nb::object title = config.attr("get")("title", "");
        nb::object desc = config.attr("get")("desc", "");
        // Either field suffices, and the pair is returned as stored, the other possibly empty. If
        // both are empty, control moves on; step 3 then still sees an existing file and generates
        // only when forced.
        if (truthy(title) || truthy(desc)) {
            say("[AUTO] 使用视频配置文件: ", config_stem(video_file), ".json");
            return nb::make_tuple(title, desc);
        }
    }

    // 3. Generation from key frames by the vision model.
    if (truthy(auto_generate) && (forced || !truthy(config_exists(video_file)))) {
        ravik::print(nb::str("[AUTO] 视频无配置文件，正在自动生成..."));
        // The try covers everything from the imports to the cleanup, so an Exception in any of
        // them, even in saving after a successful analysis, ends in the template step.
        try {
            nb::object analyze = framelens("analyze_frames_with_glm4v");
            nb::object extract_frames = framelens("extract_frames");
            nb::object save_video_config = framelens("save_video_config");
            nb::object get_frame_files = framelens("get_frame_files");
            nb::object cleanup_frames_dir = framelens("cleanup_frames_dir");

            nb::object frames_dir = extract_frames(video_file, "num_frames"_a = 3);
            nb::object frame_files = get_frame_files(frames_dir);
            if (truthy(frame_files)) {
                nb::object video_name = G.get("os").attr("path").attr("basename")(video_file);
                auto [title, desc] = unpack_two(analyze(frame_files, video_name));
                // Saved before returning, so that a later call for this video can be answered by
                // step 2 without asking the model again.
                save_video_config(video_file, title, desc);
                say("[AUTO] 配置已生成: ", title);
                cleanup_frames_dir(frames_dir);
                return nb::make_tuple(title, desc);
            }
            ravik::print(nb::str("[AUTO] 帧提取失败，使用模板填充"));
            // No frames is not an error: the folder is removed and control leaves the try for step
            // 4.
            cleanup_frames_dir(frames_dir);
        } catch (nb::python_error &err) {
            // KeyboardInterrupt and SystemExit are not Exceptions and go on to the caller, so
            // stopping the program is not mistaken for a failed generation.
            if (!ravik::matches(err, PyExc_Exception))
                throw;
            // The frame folder stays in place for a look at what went wrong.
            say("[AUTO] 自动生成失败: ", err.value(), "，使用模板填充");
        }
    }

    // 4. One random template.
    nb::object templates = G.get("load_content_templates")();
    if (truthy(templates)) {
        nb::object tpl = G.get("random").attr("choice")(templates);
        // Both fields are replaced here, with no blank test: step 1 has already returned if either
        // given value had text.
        nb::object title = template_field(tpl, "title");
        nb::object desc = template_field(tpl, "desc");
        say("[AUTO] 使用模板填充标题和描述: ", title);
        return nb::make_tuple(title, desc);
    }

    // 5. The given values, blank by now.
    return nb::make_tuple(default_title, default_desc);
}

nb::object resolve_path(nb::object file_path) {
    // Without this test an empty path would join to BASE_DIR itself, and get_video_files would
    // list the data directory.
    if (!truthy(file_path))
        return nb::str("");
    nb::object path_type = G.get("Path");
    nb::object path = path_type(file_path);
    if (nb::cast<bool>(path.attr("is_absolute")()))
        return nb::str(path);
    // "clips/a.mp4" lands under BASE_DIR whatever the working directory is. The path is only
    // joined: ".." parts stay and nothing checks that it exists.
    return nb::str(G.get("BASE_DIR").attr("joinpath")(file_path));
}

// The lower-cased suffix of a bare file name: from its last "." to the end,
// unless that "." is the first or the last character (then None).
nb::object name_suffix(nb::handle name) {
    Py_ssize_t length = PyUnicode_GetLength(name.ptr());
    if (length < 0)
        throw nb::python_error();
    // Direction -1 searches from the end, so "a.b.MP4" finds the dot at 3 and yields ".mp4". A
    // result of -2 is an error; -1, no dot, is covered by the dot <= 0 test below.
    Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', 0, length, -1);
    if (dot == -2)
        throw nb::python_error();
    if (dot <= 0 || dot + 1 == length)
        return nb::none();
    nb::object suffix = ravik::steal_or_throw(PyUnicode_Substring(name.ptr(), dot, length));
    return suffix.attr("lower")();
}

nb::object get_video_files(nb::object video_path) {
    if (!truthy(video_path))
        return nb::list();
    nb::object path = G.get("resolve_path")(video_path);
    nb::object os = G.get("os");
    nb::object os_path = os.attr("path");
    // A single file is taken whatever its extension; the extension filter applies only to folder
    // listings.
    if (nb::cast<bool>(os_path.attr("isfile")(path))) {
        nb::list one;
        one.append(path);
        return one;
    }
    // A path that is neither file nor folder, such as a missing one, gives an empty list rather
    // than an error.
    if (!nb::cast<bool>(os_path.attr("isdir")(path)))
        return nb::list();

    nb::object extensions = G.get("VIDEO_EXTENSIONS");
    nb::object join = os_path.attr("join");
    nb::list found;
    // Only names directly in the folder are looked at; subfolders are not entered.
    for (nb::handle name : os.attr("listdir")(path)) {
        nb::object suffix = name_suffix(name);
        if (suffix.is_none())
            continue;
        // The suffix is lower-cased and keeps its dot, so entries of VIDEO_EXTENSIONS must look
        // like ".mp4" to match. A negative result means the lookup raised.
        int hit = PySequence_Contains(extensions.ptr(), suffix.ptr());
        if (hit < 0)
            throw nb::python_error();
        if (hit)
            found.append(join(path, name));
    }
    // listdir promises no order; sorting makes it repeatable. It compares text, so "10.mp4" comes
    // before "2.mp4".
    found.sort();
    return found;
}

nb::object truncate_title(nb::object title, nb::object platform) {
    // A platform without an entry gets 50: a title of 60 characters is cut to its first 50, one of
    // exactly 50 stays whole.
    nb::object limit = G.get("TITLE_LIMITS").attr("get")(platform, 50);
    Py_ssize_t length = PyObject_Length(title.ptr());
    if (length < 0)
        throw nb::python_error();
    nb::object length_obj = nb::int_(length);
    int longer = PyObject_RichCompareBool(length_obj.ptr(), limit.ptr(), Py_GT);
    if (longer < 0)
        throw nb::python_error();
    if (longer) {
        // The slice title[:limit] counts Python characters, not bytes, so a Chinese character
        // counts as one and is not split.
        nb::object cut = nb::steal(PySlice_New(nullptr, limit.ptr(), nullptr));
        return ravik::steal_or_throw(PyObject_GetItem(title.ptr(), cut.ptr()));
    }
    return title;
}

// Items 0 to 3 of this list are steps 1 to 4 in the function body.
constexpr const char *kGetVideoContentDoc =
    "获取视频的标题和描述\n"
    "\n"
    "优先级：\n"
    "0. 命令行 --title/--desc 显式指定的内容（最高优先，不调 GLM-4V API）\n"
    "1. 视频同名的 JSON 配置文件\n"
    "2. 自动生成配置（如果启用且无配置文件）\n"
    "3. 模板随机填充\n"
    "4. 配置文件默认值\n"
    "\n"
    "Args:\n"
    "    video_file: 视频文件路径\n"
    "    default_title: 默认标题（来自命令行参数）\n"
    "    default_desc: 默认描述（来自命令行参数）\n"
    "    auto_generate: 是否自动生成配置（默认 True）\n"
    "    force: 是否强制重新生成，忽略已有同名配置\n"
    "\n"
    "Returns:\n"
    "    (title, desc) 元组";

}  // namespace

RAVIK_MODULE(content, m) {
    G.bind(m);
    m.doc() = "内容处理:模板加载、标题/描述填充、视频内容解析、路径解析";

    m.attr("json") = ravik::import("json");
    m.attr("os") = ravik::import("os");
    m.attr("random") = ravik::import("random");
    nb::object path_type = ravik::import_from("pathlib", "Path");
    m.attr("Path") = path_type;
    // The first import of conf also tries to create the data directory, so loading this module can
    // touch the disk.
    m.attr("BASE_DIR") = ravik::import_from("conf", "BASE_DIR");
    m.attr("TITLE_LIMITS") = ravik::import_from("publish.constants", "TITLE_LIMITS");
    m.attr("VIDEO_EXTENSIONS") = ravik::import_from("publish.constants", "VIDEO_EXTENSIONS");

    // templates/ sits beside the package directories, next to publish/.
    nb::object own_file = path_type(m.attr("__file__")).attr("resolve")();
    // For a module file in /app/publish this is /app/templates/content_templates.json. The path is
    // fixed at load, but the file is looked for at each call.
    m.attr("CONTENT_TEMPLATES_FILE") =
        own_file.attr("parent").attr("parent").attr("joinpath")("templates", "content_templates.json");

    m.def("load_content_templates", &load_content_templates,
          nb::sig("def load_content_templates() -> list"), "加载内容模板");
    // none() lets None through the argument check, so that the function itself can treat it as
    // blank.
    m.def("fill_empty_content", &fill_empty_content, "title"_a.none(), "desc"_a.none(),
          nb::sig("def fill_empty_content(title: str, desc: str) -> tuple"),
          "如果标题或描述为空，从模板随机填充");
    m.def("get_video_content", &get_video_content, "video_file"_a.none(), "default_title"_a.none(),
          "default_desc"_a.none(), "auto_generate"_a.none() = true, "force"_a.none() = false,
          nb::sig("def get_video_content(video_file: str, default_title: str, default_desc: str, "
                  "auto_generate: bool = True, force: bool = False) -> tuple"),
          kGetVideoContentDoc);
    m.def("get_video_files", &get_video_files, "video_path"_a.none(),
          nb::sig("def get_video_files(video_path: str) -> list"),
          "获取视频文件列表，支持文件夹或单个文件");
    m.def("truncate_title", &truncate_title, "title"_a.none(), "platform"_a.none(),
          nb::sig("def truncate_title(title: str, platform: str) -> str"), "根据平台限制截断标题");
    m.def("resolve_path", &resolve_path, "file_path"_a.none(),
          nb::sig("def resolve_path(file_path: str) -> str"), "解析相对路径为绝对路径");
}
