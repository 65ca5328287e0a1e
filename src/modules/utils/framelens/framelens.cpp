// utils.framelens: the media tools behind automatic titles.
//
//  * Key frames: a few still frames of a video (first, middle, last by
//    default) are decoded with OpenCV and written as JPEG files into the
//    video's frame folder ~/.ravik/temp_frames/<hash>/, one video at a time or
//    a batch on a pool of four threads.
//  * The VideoConfig file: the title and description of a video, kept in a
//    JSON file beside it.
//  * The vision model: up to three frames and the video's name go to the
//    GLM-4V model through the zhipuai client; its reply yields the title and
//    description.
//
// OpenCV, numpy, zhipuai and conf are imported inside the functions that use
// them, so the module loads without any of them.  Names a caller may rebind
// (the module's own functions, VIDEO_EXTENSIONS, the standard-library modules)
// are read from the module namespace at each call.
//
// The functions print and log nothing.  In particular the API key is only
// ever handed to the client library; it appears in no message.
#include <ravik/py.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

ravik::Globals G;

// ---------------------------------------------------------------- helpers

using ravik::concat;

nb::object str_of(nb::handle obj) { return ravik::steal_or_throw(PyObject_Str(obj.ptr())); }

using ravik::truthy;

std::string py_type_name(nb::handle obj) {
    return ravik::to_string(nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))).attr("__name__"));
}

// Raises type(message) as a fresh exception that replaces `replaced`: the
// replaced error is kept as its context, not as its cause, exactly as a
// `raise` inside an `except` block of the failing call would keep it.
[[noreturn]] void raise_replacing(PyObject *type, nb::handle message, const nb::python_error &replaced) {
    nb::object exc = ravik::steal_or_throw(PyObject_CallOneArg(type, message.ptr()));
    ravik::HandledScope handling(replaced.value());
    ravik::raise(exc);
}

[[noreturn]] void raise_runtime(const char *prefix, nb::handle text) {
    nb::object message = concat(prefix, str_of(text));
    nb::object exc = ravik::steal_or_throw(PyObject_CallOneArg(PyExc_RuntimeError, message.ptr()));
    ravik::raise(exc);
}

nb::object path_join(nb::handle a, nb::handle b) { return G.get("os").attr("path").attr("join")(a, b); }

bool path_exists(nb::handle p) { return truthy(G.get("os").attr("path").attr("exists")(p)); }

bool path_isdir(nb::handle p) { return truthy(G.get("os").attr("path").attr("isdir")(p)); }

nb::object sorted_list(nb::handle items) { return ravik::import("builtins").attr("sorted")(items); }

// ------------------------------------------------------------ key frames

constexpr const char *kCannotOpen = "无法打开视频文件: ";
constexpr const char *kNoFrames = "视频文件无有效帧: ";

bool is_frame_name(nb::handle name) {
    return truthy(name.attr("startswith")("frame_")) &&
           truthy(name.attr("endswith")(nb::make_tuple(".jpg", ".png")));
}

// Removes the frame images an earlier extraction left in `folder`, so that the
// folder ends up holding this extraction's frames only: frames of a replaced
// video at the same path, or the extra frames of a longer earlier
// extraction, would otherwise be shown to the vision model with the new ones.
// Folders and files of other names are left alone.
void remove_stale_frames(nb::handle folder) {
    nb::object os = G.get("os");
    nb::object entries = os.attr("scandir")(folder);
    std::vector<nb::object> stale;
    ravik::closing(entries, "close", [&] {
        for (nb::handle entry : entries) {
            if (is_frame_name(entry.attr("name")) && !truthy(entry.attr("is_dir")("follow_symlinks"_a = false)))
                stale.push_back(entry.attr("path"));
        }
    });
    for (const nb::object &path : stale) {
        try {
            os.attr("unlink")(path);
        } catch (nb::python_error &err) {
            if (!ravik::matches(err, PyExc_FileNotFoundError))
                throw;
        }
    }
}

// The 0-based frame indices read for a video of `total` frames (total > 0)
// when `wanted` frames are asked for.
std::vector<long long> frame_positions(long long total, long long wanted) {
    std::vector<long long> positions;
    if (total <= wanted) {
        for (long long i = 0; i < total; ++i)
            positions.push_back(i);
    } else if (wanted > 3) {
        long long step = total / wanted;
        for (long long i = 0; i < wanted; ++i)
            positions.push_back(i * step);
    } else {
        positions = {0, total / 2, total - 1};
    }
    // positions[:wanted]
    auto size = static_cast<long long>(positions.size());
    long long keep = wanted >= 0 ? std::min(size, wanted) : std::max(0LL, size + wanted);
    positions.resize(static_cast<std::size_t>(keep));
    return positions;
}

void read_and_write_frames(nb::handle cv2, nb::handle cap, nb::handle video_file, nb::handle temp_dir,
                           long long num_frames) {
    nb::object count = cap.attr("get")(cv2.attr("CAP_PROP_FRAME_COUNT"));
    // int(count): truncation toward zero.
    nb::object total_obj = ravik::steal_or_throw(PyNumber_Long(count.ptr()));
    long long total = PyLong_AsLongLong(total_obj.ptr());
    if (total == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (total <= 0)
        raise_runtime(kNoFrames, video_file);

    nb::object pos_prop = cv2.attr("CAP_PROP_POS_FRAMES");
    nb::object set = cap.attr("set");
    nb::object read = cap.attr("read");
    nb::object imencode = cv2.attr("imencode");
    nb::object jpeg_params = nb::make_tuple(cv2.attr("IMWRITE_JPEG_QUALITY"), 85);
    nb::object jpeg_ext = nb::str(".jpg");

    std::size_t idx = 0;
    for (long long pos : frame_positions(total, num_frames)) {
        std::size_t index = idx++;
        set(pos_prop, pos);
        nb::object got = read();
        if (!truthy(got[0]))
            continue;  // unreadable position: no file, the index is not reused
        nb::object frame_path = path_join(temp_dir, nb::str(("frame_" + std::to_string(index) + ".jpg").c_str()));
        nb::object encoded = imencode(jpeg_ext, got[1], nb::list(jpeg_params));
        encoded[1].attr("tofile")(frame_path);
    }
}

nb::object extract_frames(nb::object video_file, long long num_frames) {
    nb::object cv2 = ravik::import("cv2");
    ravik::import("numpy");
    nb::object base_dir = ravik::import_from("conf", "BASE_DIR");
    // The path as the system call takes it.  A NUL character is refused here,
    // as Python's own file functions refuse it, before any folder is made.
    std::string system_path;
    if (PyUnicode_Check(video_file.ptr()))
        system_path = ravik::os_path(video_file);

    nb::object os = G.get("os");
    nb::object frames_base_dir = path_join(str_of(base_dir), nb::str("temp_frames"));
    os.attr("makedirs")(frames_base_dir, "exist_ok"_a = true);

    // The folder is named after the path's bytes on the file system (a name
    // that is not UTF-8 comes as surrogate escapes); for UTF-8 names these
    // are their UTF-8 bytes.
    nb::object path_bytes = video_file.attr("encode")("utf-8", "surrogateescape");
    nb::object digest = G.get("hashlib").attr("md5")(path_bytes).attr("hexdigest")();
    nb::object video_hash = digest[nb::slice(nb::none(), nb::int_(8), nb::none())];
    nb::object temp_dir = path_join(frames_base_dir, video_hash);
    os.attr("makedirs")(temp_dir, "exist_ok"_a = true);
    remove_stale_frames(temp_dir);

    // Never a FIFO or a device: a FIFO would block OpenCV's open for good,
    // out of reach of Ctrl-C.
    int fd = ravik::open_regular_file(system_path);
    if (fd < 0)
        raise_runtime(kCannotOpen, video_file);
    // OpenCV reaches the file through the descriptor: it takes the path as
    // UTF-8 text, which a name that is not UTF-8 cannot be, and the file it
    // reads is the one checked above.
    std::string via_descriptor = "/proc/self/fd/" + std::to_string(fd);
    ravik::finally([&] {
        nb::object cap = cv2.attr("VideoCapture")(via_descriptor);
        ravik::closing(cap, "release", [&] {
            if (!truthy(cap.attr("isOpened")()))
                raise_runtime(kCannotOpen, video_file);
            read_and_write_frames(cv2, cap, video_file, temp_dir, num_frames);
        });
    }, [&] { ::close(fd); });
    return temp_dir;
}

nb::object get_frame_files(nb::object frames_dir) {
    nb::list paths;
    if (!path_isdir(frames_dir))
        return paths;
    for (nb::handle name : G.get("os").attr("listdir")(frames_dir)) {
        if (is_frame_name(name))
            paths.append(path_join(frames_dir, name));
    }
    return sorted_list(paths);
}

// The folder a path names, spelled so that its last component is the
// folder's own entry: trailing "/" and "/." are dropped ("link/", "link//"
// and "link/." all become "link"), so a symbolic link is seen as the link it
// is rather than through it.  Other values are returned unchanged.
nb::object own_entry(nb::handle path) {
    const bool is_bytes = PyBytes_Check(path.ptr());
    if (!is_bytes && !PyUnicode_Check(path.ptr()))
        return nb::borrow(path);
    nb::object slash = is_bytes ? nb::object(nb::bytes("/")) : nb::object(nb::str("/"));
    nb::object slash_dot = is_bytes ? nb::object(nb::bytes("/.")) : nb::object(nb::str("/."));
    nb::object entry = nb::borrow(path);
    for (;;) {
        std::size_t length = nb::len(entry);
        std::size_t cut = 0;
        if (length > 1 && truthy(entry.attr("endswith")(slash)))
            cut = 1;
        else if (length > 2 && truthy(entry.attr("endswith")(slash_dot)))
            cut = 2;
        else if (length == 2 && entry.equal(slash_dot))
            cut = 1;  // "/." is the root
        if (cut == 0)
            return entry;
        entry = entry[nb::slice(nb::none(), nb::int_(static_cast<long>(length - cut)), nb::none())];
    }
}

void cleanup_frames_dir(nb::object frames_dir) {
    if (!truthy(frames_dir) || !path_exists(frames_dir))
        return;
    // A plain file or a symbolic link is refused by rmtree; with ignore_errors
    // that refusal, like any other failure, leaves the path as it is.  The
    // path goes to rmtree by its own entry: with a trailing "/" a link to a
    // folder would pass rmtree's test and the folder behind it be emptied.
    // Links among the parent folders are followed as usual.
    G.get("shutil").attr("rmtree")(own_entry(frames_dir), "ignore_errors"_a = true);
}

// ---------------------------------------------------------- batch, listing

nb::object get_video_files(nb::object directory) {
    nb::list paths;
    if (!path_isdir(directory))
        return paths;
    nb::object suffixes = nb::tuple(G.get("VIDEO_EXTENSIONS"));
    for (nb::handle name : G.get("os").attr("listdir")(directory)) {
        if (truthy(name.attr("lower")().attr("endswith")(suffixes)))
            paths.append(path_join(directory, name));
    }
    return sorted_list(paths);
}

nb::object extract_all_frames_parallel(nb::object video_files, nb::object progress_callback) {
    nb::object futures_mod = ravik::import("concurrent.futures");
    nb::dict results;
    nb::object pool = futures_mod.attr("ThreadPoolExecutor")("max_workers"_a = 4);
    // Also when leaving early (a bad item, a raising callback, an interrupt),
    // the extractions already submitted run to their end first.
    ravik::finally([&] {
        nb::dict owner;  // task -> its item
        for (nb::handle item : video_files) {
            if (!item.is_none() && !PyUnicode_Check(item.ptr()))
                ravik::raise(PyExc_TypeError,
                             "extract_all_frames_parallel() expected str items, got " + py_type_name(item));
            owner[pool.attr("submit")(G.get("extract_frames"), item)] = item;
        }
        for (nb::handle task : futures_mod.attr("as_completed")(owner)) {
            nb::object item = owner[task];
            try {
                nb::object frames_dir = task.attr("result")();
                results[item] = frames_dir;
                if (truthy(progress_callback))
                    progress_callback(item, frames_dir, nb::none());
            } catch (nb::python_error &err) {
                if (!ravik::matches(err, PyExc_Exception))
                    throw;
                results[item] = nb::str("");
                if (truthy(progress_callback))
                    progress_callback(item, nb::str(""), str_of(err.value()));
            }
        }
    }, [&] { pool.attr("shutdown")("wait"_a = true); });
    return results;
}

// ------------------------------------------------------- VideoConfig file

// The path with its suffix replaced by ".json".  Only a "." inside the file
// name counts as the start of a suffix: a "." in a folder name must not send
// the file into another folder (or, for a relative path without suffix, to a
// hidden file of the working directory's parent).
nb::object get_config_file_path(nb::str video_file) {
    PyObject *s = video_file.ptr();
    Py_ssize_t len = PyUnicode_GetLength(s);
    Py_ssize_t dot = PyUnicode_FindChar(s, '.', 0, len, -1);
    Py_ssize_t slash = PyUnicode_FindChar(s, '/', 0, len, -1);
    if (dot == -2 || slash == -2)
        throw nb::python_error();
    nb::object stem = video_file;
    if (dot >= 0 && dot > slash)
        stem = ravik::steal_or_throw(PyUnicode_Substring(s, 0, dot));
    return ravik::steal_or_throw(PyUnicode_Concat(stem.ptr(), nb::str(".json").ptr()));
}

// The part after the last "/" (the whole string without one).
nb::object base_name(nb::str path) {
    PyObject *s = path.ptr();
    Py_ssize_t len = PyUnicode_GetLength(s);
    Py_ssize_t slash = PyUnicode_FindChar(s, '/', 0, len, -1);
    if (slash == -2)
        throw nb::python_error();
    if (slash < 0)
        return path;
    return ravik::steal_or_throw(PyUnicode_Substring(s, slash + 1, len));
}

// `text` with every lone surrogate replaced by U+FFFD.  A file name with
// bytes that are not UTF-8 holds one per such byte, and UTF-8 text (the
// JSON file, the request to the model) cannot carry them.  Other text is
// returned as it is.
nb::object without_surrogates(nb::object text) {
    PyObject *s = text.ptr();
    const Py_ssize_t length = PyUnicode_GetLength(s);
    if (length < 0)
        throw nb::python_error();
    if (PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND)
        return text;
    Py_UCS4 *chars = PyUnicode_AsUCS4Copy(s);
    if (!chars)
        throw nb::python_error();
    bool replaced = false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (chars[i] >= 0xD800 && chars[i] <= 0xDFFF) {
            chars[i] = 0xFFFD;
            replaced = true;
        }
    }
    PyObject *result = replaced ? PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars, length) : nullptr;
    PyMem_Free(chars);
    if (!replaced)
        return text;
    return ravik::steal_or_throw(result);
}

// Writes `data` to `target` atomically: the bytes go to a new file in the same
// folder, which then takes the target's place by rename.  A crash can leave
// the old file or the new one, never a truncated one; a symbolic link at the
// target (dangling or not) is replaced, not written through.  The temporary
// file never outlives the call.  Returns 0, or the errno of the failure.
int write_atomically(const std::string &target, const std::string &data) {
    std::string temp;
    int fd = -1;
    int err = ravik::create_beside(target, [&](const std::string &name) {
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return fd < 0 ? errno : 0;
    }, temp);
    if (err != 0)
        return err;

    // An existing file keeps its permission bits across the replacement.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        (void)::fchmod(fd, st.st_mode & 07777);
    err = ravik::write_all(fd, data.data(), data.size());
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0)
        err = errno;
    if (err != 0)
        ::unlink(temp.c_str());
    return err;
}

nb::object save_video_config(nb::str video_file, nb::object title, nb::object desc) {
    nb::object config_path = get_config_file_path(video_file);
    // The path as the system call takes it; a NUL character is refused here,
    // before anything is written (the C library would stop at it and replace
    // another file).
    std::string target_s = ravik::os_path(config_path);
    nb::dict config;
    config["title"] = title;
    config["desc"] = desc;
    config["generated_at"] = G.get("datetime").attr("datetime").attr("now")().attr("isoformat")();
    // Bytes of the name that are not UTF-8 are shown as U+FFFD: the file is UTF-8.
    config["video_file"] = without_surrogates(base_name(video_file));
    // The whole text is built (and encoded) before anything touches the disk,
    // so a value that cannot be written fails without leaving a file.
    nb::object text = G.get("json").attr("dumps")(config, "ensure_ascii"_a = false, "indent"_a = 2);
    nb::bytes data = nb::borrow<nb::bytes>(text.attr("encode")("utf-8"));

    std::string data_s(data.c_str(), data.size());
    int err;
    {
        ravik::Unlocked unlocked;
        err = write_atomically(target_s, data_s);
    }
    if (err != 0)
        ravik::raise_os_error(err, config_path);
    return config_path;
}

nb::object load_video_config(nb::str video_file) {
    nb::object config_path = get_config_file_path(video_file);
    if (!path_exists(config_path))
        return nb::none();
    return ravik::load_json(G.get("json"), config_path, "utf-8");
}

bool config_exists(nb::str video_file) { return path_exists(get_config_file_path(video_file)); }

// ---------------------------------------------------------- vision model

constexpr const char *kPromptHead = "你是一位高级的电视营销运营专家，请看图写文案，用于社交媒体发布。\n\n视频文件名：";

constexpr const char *kPromptTail = R"PROMPT(

【输出格式】
返回JSON：{"title": "标题", "desc": "描述"}

【标题要求】
- 15字以内，突出画面亮点
- 可以是感叹句、陈述句、问句，风格多变，形象生动

【描述要求】
- 30-60字，口语化表达
- 描述画面内容或产品特点
- 句式要多样，不要每条都一样的开头
- 示例只是给几个符合的样例，不要照搬，要有创作力

【绝对禁止】
❌ 时间词：最近、今天、刚、终于
❌ 购买词：入手、买了、购入、下单
❌ 营销词：强烈推荐、赶紧收藏、值得一看
❌ 官方腔：本视频展示了、这款产品
❌ 固定开头：这台电视、这个电视、这电视

【多样化开头示例】
- "画质真的绝了..."
- "大屏看球赛太爽了"
- "语音控制挺方便的"
- "色彩很鲜艳，看着舒服"
- "游戏模式延迟很低"
- "边框很窄，颜值在线"

每次换一种表达方式，不要照搬示例！不要重复！)PROMPT";

constexpr const char *kFencedPattern = R"(```(?:json)?\s*(\{.*?\})\s*```)";
constexpr const char *kFlatPattern = R"(\{[^{}]*"title"[^{}]*"desc"[^{}]*\})";

nb::object encode_image_to_base64(nb::object image_path) {
    nb::object stream = ravik::import("io").attr("open")(image_path, "rb");
    nb::object data = ravik::closing(stream, "close", [&] { return stream.attr("read")(); });
    return G.get("base64").attr("b64encode")(data).attr("decode")("ascii");
}

// json.loads(text), or None when the text is not valid JSON.
nb::object try_parse(nb::handle text) {
    try {
        return G.get("json").attr("loads")(text);
    } catch (nb::python_error &err) {
        if (!ravik::matches(err, G.get("json").attr("JSONDecodeError")))
            throw;
        return nb::none();
    }
}

// The object in the model's reply: a fenced block first, then a flat object
// naming "title" before "desc", then the whole text.  Each later stage runs
// only while the result so far is false.
nb::object parse_reply(nb::handle text) {
    nb::object re = G.get("re");
    nb::object dotall = re.attr("DOTALL");
    nb::object result = nb::none();
    nb::object match = re.attr("search")(kFencedPattern, text, dotall);
    if (!match.is_none())
        result = try_parse(match.attr("group")(1));
    if (!truthy(result)) {
        match = re.attr("search")(kFlatPattern, text, dotall);
        if (!match.is_none())
            result = try_parse(match.attr("group")(0));
    }
    if (!truthy(result))
        result = try_parse(text);
    return result;
}

nb::object request_title(nb::handle client, nb::handle model, nb::handle messages) {
    nb::object create = client.attr("chat").attr("completions").attr("create");
    nb::dict params = ravik::kwargs({{"model", model},
                                     {"messages", messages},
                                     {"temperature", nb::float_(0.7)},
                                     {"max_tokens", nb::int_(400)}});
    nb::object response = ravik::steal_or_throw(PyObject_Call(create.ptr(), nb::tuple().ptr(), params.ptr()));
    nb::object reply = response.attr("choices")[0].attr("message").attr("content").attr("strip")();

    nb::object result = parse_reply(reply);
    if (!truthy(result))
        ravik::raise(ravik::steal_or_throw(
            PyObject_CallOneArg(PyExc_RuntimeError, concat("无法解析 API 返回的 JSON: ", reply).ptr())));
    nb::object get = result.attr("get");
    nb::object title = get("title", "");
    nb::object desc = get("desc", "");
    if (!truthy(title) || !truthy(desc))
        ravik::raise(PyExc_ValueError, "API 返回结果缺少 title 或 desc 字段");
    return nb::make_tuple(title, desc);
}

nb::object analyze_frames_with_glm4v(nb::object frame_paths, nb::object video_name) {
    nb::object api_key, model;
    try {
        api_key = ravik::import_from("conf", "ZHIPU_API_KEY");
        model = ravik::import_from("conf", "ZHIPU_VISION_MODEL");
    } catch (nb::python_error &err) {
        if (!ravik::matches(err, PyExc_ImportError))
            throw;
        raise_replacing(PyExc_RuntimeError, nb::str("未找到配置文件 conf，请确保配置文件存在"), err);
    }
    if (!truthy(api_key))
        ravik::raise(PyExc_RuntimeError, "未配置 ZHIPU_API_KEY，请在 conf 中设置智谱 AI API Key");

    nb::object name_text = without_surrogates(str_of(video_name));
    nb::object prompt = ravik::steal_or_throw(PyUnicode_Concat(nb::str(kPromptHead).ptr(), name_text.ptr()));
    prompt = ravik::steal_or_throw(PyUnicode_Concat(prompt.ptr(), nb::str(kPromptTail).ptr()));

    nb::list content;
    nb::dict text_part;
    text_part["type"] = "text";
    text_part["text"] = prompt;
    content.append(text_part);

    for (nb::handle path : frame_paths[nb::slice(nb::none(), nb::int_(3), nb::none())]) {
        if (!PyUnicode_Check(path.ptr()))
            ravik::raise(PyExc_TypeError, "frame path must be str, not " + py_type_name(path));
        if (!path_exists(path))
            continue;
        nb::object encoded = G.get("encode_image_to_base64")(path);
        nb::dict url;
        url["url"] = concat("data:image/png;base64,", encoded);
        nb::dict image_part;
        image_part["type"] = "image_url";
        image_part["image_url"] = url;
        content.append(image_part);
    }

    nb::dict message;
    message["role"] = "user";
    message["content"] = content;
    nb::list messages;
    messages.append(message);

    nb::object client_type;
    try {
        client_type = ravik::import_from("zhipuai", "ZhipuAI");
    } catch (nb::python_error &err) {
        if (!ravik::matches(err, PyExc_ImportError))
            throw;
        raise_replacing(PyExc_RuntimeError, nb::str("未安装 zhipuai 库，请运行: pip install zhipuai"), err);
    }
    nb::object client = client_type("api_key"_a = api_key);

    try {
        return request_title(client, model, messages);
    } catch (nb::python_error &err) {
        if (!ravik::matches(err, PyExc_Exception))
            throw;
        // A decoding error can only come from the client library itself,
        // before any reply text exists: the cascade absorbs its own.
        if (ravik::matches(err, G.get("json").attr("JSONDecodeError")))
            raise_replacing(PyExc_RuntimeError, concat("解析 API 返回结果失败: ", str_of(err.value())), err);
        raise_replacing(PyExc_RuntimeError, concat("调用智谱 AI API 失败: ", str_of(err.value())), err);
    }
}

}  // namespace

RAVIK_MODULE(framelens, m) {
    G.bind(m);
    m.attr("base64") = ravik::import("base64");
    m.attr("datetime") = ravik::import("datetime");
    m.attr("hashlib") = ravik::import("hashlib");
    m.attr("json") = ravik::import("json");
    m.attr("os") = ravik::import("os");
    m.attr("re") = ravik::import("re");
    m.attr("shutil") = ravik::import("shutil");

    nb::list extensions;
    for (const char *ext : {".mp4", ".mov", ".mkv", ".avi", ".flv", ".mpeg", ".ogg", ".vob", ".webm", ".wmv", ".rmvb"})
        extensions.append(ext);
    m.attr("VIDEO_EXTENSIONS") = extensions;

    m.def("extract_frames", &extract_frames, "video_file"_a.none(), "num_frames"_a = 3,
          nb::sig("def extract_frames(video_file: str, num_frames: int = 3) -> str"),
          "Write the key frames of ``video_file`` as JPEG files into its frame folder and return the folder.");
    m.def("get_frame_files", &get_frame_files, "frames_dir"_a,
          nb::sig("def get_frame_files(frames_dir: str) -> list[str]"),
          "The frame images of a frame folder, sorted by path.");
    m.def("cleanup_frames_dir", &cleanup_frames_dir, "frames_dir"_a.none(),
          nb::sig("def cleanup_frames_dir(frames_dir: str | None) -> None"),
          "Remove a frame folder with its content; never raises for the removal.");
    m.def("get_video_files", &get_video_files, "directory"_a,
          nb::sig("def get_video_files(directory: str) -> list[str]"),
          "The videos of a folder (by the suffixes of VIDEO_EXTENSIONS), sorted by path.");
    m.def("extract_all_frames_parallel", &extract_all_frames_parallel, "video_files"_a,
          "progress_callback"_a.none() = nb::none(),
          nb::sig("def extract_all_frames_parallel(video_files: collections.abc.Iterable[str | None], "
                  "progress_callback: collections.abc.Callable[[str, str, str | None], object] | None = None)"
                  " -> dict[str, str]"),
          "Extract the key frames of many videos on four threads; maps each video to its frame folder or \"\".");
    m.def("get_config_file_path", &get_config_file_path, "video_file"_a,
          nb::sig("def get_config_file_path(video_file: str) -> str"),
          "The path of the JSON file that keeps a video's title and description.");
    m.def("save_video_config", &save_video_config, "video_file"_a, "title"_a.none(), "desc"_a.none(),
          nb::sig("def save_video_config(video_file: str, title: object, desc: object) -> str"),
          "Write the video's JSON file (atomically) and return its path.");
    m.def("load_video_config", &load_video_config, "video_file"_a,
          nb::sig("def load_video_config(video_file: str) -> object"),
          "The parsed JSON file of a video, or None when there is none.");
    m.def("config_exists", &config_exists, "video_file"_a,
          nb::sig("def config_exists(video_file: str) -> bool"), "Whether the video's JSON file exists.");
    m.def("encode_image_to_base64", &encode_image_to_base64, "image_path"_a,
          nb::sig("def encode_image_to_base64(image_path: str) -> str"), "The file's bytes in base64.");
    m.def("analyze_frames_with_glm4v", &analyze_frames_with_glm4v, "frame_paths"_a.none(), "video_name"_a.none(),
          nb::sig("def analyze_frames_with_glm4v(frame_paths: list[str], video_name: str) -> tuple[object, object]"),
          "Ask the vision model for a title and description of the frames; returns (title, desc).");
}
