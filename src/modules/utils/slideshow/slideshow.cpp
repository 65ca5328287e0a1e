// utils.slideshow: turns a list of still images into one MP4 video, every
// image shown for the same time and letterboxed onto the first image's size.
//
// moviepy and Pillow are imported inside the functions only, so the module
// loads (and check_moviepy_installed answers) on a machine without them.
// Everything the functions look up by name (BASE_DIR, ensure_dir, the
// standard-library helpers and the module's own functions) is read from the
// module namespace at each call, so a rebinding takes effect at once.
#include <ravik/py.hpp>

#include <sys/stat.h>

#include <cerrno>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

ravik::Globals G;

constexpr const char *kMissingMoviepy =
    "moviepy 未安装，请运行: ravik --repair-env --with-video\n"
    "同时需要安装 ffmpeg: https://ffmpeg.org/download.html";

using ravik::print;

using ravik::concat;

// Image lists hold path strings only.
void require_str(nb::handle item) {
    if (!PyUnicode_Check(item.ptr())) {
        nb::object type_name = nb::borrow(Py_TYPE(item.ptr())).attr("__name__");
        ravik::raise(PyExc_TypeError,
                     "image path must be str, not " + ravik::to_string(type_name));
    }
}

// What identifies the file at `path` now: (device, inode, size, mtime), or
// None when nothing is there.
nb::object file_fingerprint(nb::handle path) {
    try {
        nb::object st = G.get("os").attr("stat")(path);
        return nb::make_tuple(st.attr("st_dev"), st.attr("st_ino"), st.attr("st_size"),
                              st.attr("st_mtime_ns"));
    } catch (nb::python_error &err) {
        if (!ravik::matches(err, PyExc_OSError))
            throw;
        return nb::none();
    }
}

// After a failed write: removes the file the encoder left at `output`, unless
// it is the untouched file that was there before the write began. Errors of
// the removal are ignored, so the write's own error reaches the caller.
void discard_partial_output(nb::handle output, nb::handle before) {
    try {
        if (!nb::cast<bool>(output.attr("is_file")()))
            return;
        nb::object now = file_fingerprint(output);
        if (!before.is_none() && now.equal(before))
            return;
        output.attr("unlink")();
    } catch (nb::python_error &err) {
        if (!ravik::matches(err, PyExc_Exception))
            throw;
    }
}

bool check_moviepy_installed() {
    try {
        ravik::import_from("moviepy", "ImageSequenceClip");
        return true;
    } catch (nb::python_error &err) {
        if (ravik::matches(err, PyExc_ImportError))
            return false;
        throw;
    }
}

// Refuses an image path that names no regular file (links followed), found
// without opening it: Pillow would open a FIFO (and wait for a writer, for
// good) or a device.  A folder gets the error its open gives, the other kinds
// the error Pillow gives for a file it cannot read as an image.  A path that
// cannot be looked at (gone meanwhile) is left to Pillow's open.
void require_image_file(nb::handle source) {
    const unsigned type = ravik::file_type(ravik::os_path(source));
    if (type == 0 || type == S_IFREG)
        return;
    if (type == S_IFDIR)
        ravik::raise_os_error(EISDIR, source);
    nb::object unidentified = ravik::import_from("PIL", "UnidentifiedImageError");
    nb::object shown = ravik::steal_or_throw(PyObject_Repr(source.ptr()));
    nb::object message = concat("cannot identify image file ", shown);
    ravik::raise(ravik::steal_or_throw(PyObject_CallOneArg(unidentified.ptr(), message.ptr())));
}

struct Size {
    long width;
    long height;
};

Size size_of(nb::handle image) {
    nb::object size = image.attr("size");
    return {nb::cast<long>(size[0]), nb::cast<long>(size[1])};
}

nb::object images_to_video(nb::object image_paths, nb::object output_path,
                           nb::object duration, nb::object fps) {
    if (!nb::bool_(G.get("check_moviepy_installed")()))
        ravik::raise(PyExc_RuntimeError, kMissingMoviepy);

    nb::object image_clip = ravik::import_from("moviepy", "ImageClip");
    nb::object concatenate = ravik::import_from("moviepy", "concatenate_videoclips");
    nb::object image_mod = ravik::import_from("PIL", "Image");

    // Keep the paths that exist, in their absolute form.
    nb::object path_type = G.get("Path");
    nb::list valid;
    for (nb::handle item : nb::iter(image_paths)) {
        require_str(item);
        nb::object path = path_type(item);
        if (nb::cast<bool>(path.attr("exists")()))
            valid.append(nb::str(path.attr("absolute")()));
        else
            print(concat("[WARN] 图片不存在，跳过: ", item));
    }
    if (valid.size() == 0)
        ravik::raise(PyExc_ValueError, "没有有效的图片文件");

    nb::object output = path_type(output_path);
    G.get("ensure_dir")(output.attr("parent"));

    // The first image sets the frame size, rounded up to even numbers: H.264
    // in its usual 4:2:0 pixel format only takes even widths and heights, and
    // an odd frame would fall back to a format most players cannot show.
    nb::object open = image_mod.attr("open");
    Size first{};
    {
        require_image_file(valid[0]);
        nb::object image = open(valid[0]);
        ravik::closing(image, "close", [&] { first = size_of(image); });
    }
    const Size frame{first.width + (first.width & 1), first.height + (first.height & 1)};
    nb::object frame_size = nb::make_tuple(frame.width, frame.height);

    nb::object temp_dir = G.get("tempfile").attr("mkdtemp")();
    auto remove_temp_dir = [&] {
        G.get("shutil").attr("rmtree")(temp_dir, "ignore_errors"_a = true);
    };

    return ravik::finally(
        [&]() -> nb::object {
            nb::object join = G.get("os").attr("path").attr("join");
            nb::list frames;
            size_t index = 0;
            for (nb::handle source : valid) {
                require_image_file(source);
                nb::object image = open(source);
                ravik::closing(image, "close", [&] {
                    Size size = size_of(image);
                    if (size.width == frame.width && size.height == frame.height) {
                        frames.append(source);
                        return;
                    }
                    nb::object canvas = image_mod.attr("new")("RGB", frame_size,
                                                              nb::make_tuple(0, 0, 0));
                    image.attr("thumbnail")(
                        frame_size, image_mod.attr("Resampling").attr("LANCZOS"));
                    size = size_of(image);
                    long x = (frame.width - size.width) / 2;
                    long y = (frame.height - size.height) / 2;
                    canvas.attr("paste")(image, nb::make_tuple(x, y));
                    nb::object name = nb::str("resized_{:04d}.jpg").attr("format")(index);
                    nb::object copy = join(temp_dir, name);
                    canvas.attr("save")(copy, "JPEG");
                    frames.append(copy);
                });
                ++index;
            }

            nb::list clips;
            for (nb::handle frame_file : frames)
                clips.append(image_clip(frame_file, "duration"_a = duration));
            nb::object video = concatenate(clips, "method"_a = "compose");

            // A failed write must not leave a truncated video behind: the
            // encoder finalises whatever it got when it is stopped.
            nb::object target = nb::str(output);
            nb::object before = file_fingerprint(output);
            ravik::on_error(
                [&] {
                    video.attr("write_videofile")(target, "fps"_a = fps, "codec"_a = "libx264",
                                                  "audio"_a = false, "logger"_a = nb::none());
                },
                [&] { discard_partial_output(output, before); });
            video.attr("close")();

            print(concat("[OK] 视频已生成: ", target));
            return target;
        },
        remove_temp_dir);
}

// The characters of `title` that are alphanumeric, blanks, "-" and "_", then
// the first 50 of them.
nb::object safe_title(nb::handle title) {
    if (!PyUnicode_Check(title.ptr()))
        ravik::raise(PyExc_TypeError, "title must be str");
    const Py_ssize_t length = PyUnicode_GetLength(title.ptr());
    nb::list kept;
    for (Py_ssize_t i = 0; i < length && nb::len(kept) < 50; ++i) {
        Py_UCS4 ch = PyUnicode_ReadChar(title.ptr(), i);
        if (Py_UNICODE_ISALNUM(ch) || ch == ' ' || ch == '-' || ch == '_')
            kept.append(ravik::steal_or_throw(PyUnicode_FromOrdinal(static_cast<int>(ch))));
    }
    return nb::str("").attr("join")(kept);
}

// left / right, as the `/` operator does it.
nb::object div(nb::handle left, nb::handle right) {
    return ravik::steal_or_throw(PyNumber_TrueDivide(left.ptr(), right.ptr()));
}

nb::object convert_images_to_video_for_publish(nb::object image_paths, nb::object title,
                                               nb::object duration) {
    nb::object path_type = G.get("Path");
    nb::object base_dir = G.get("BASE_DIR");

    nb::list resolved;
    for (nb::handle item : nb::iter(image_paths)) {
        require_str(item);
        nb::object path = path_type(item);
        if (!nb::cast<bool>(path.attr("is_absolute")()))
            path = div(base_dir, path);
        resolved.append(nb::str(path));
    }

    nb::object out_dir = div(div(base_dir, nb::str("videos")), nb::str("converted"));
    G.get("ensure_dir")(out_dir);

    nb::object safe = safe_title(title);
    nb::object stamp = G.get("datetime").attr("now")().attr("strftime")("%Y%m%d_%H%M%S");
    nb::object name = nb::str("{}_{}.mp4").attr("format")(safe, stamp);
    nb::object output = div(out_dir, name);

    return G.get("images_to_video")("image_paths"_a = resolved,
                                    "output_path"_a = nb::str(output),
                                    "duration"_a = duration);
}

}  // namespace

RAVIK_MODULE(slideshow, m) {
    G.bind(m);
    m.doc() = "图片转视频工具\n\n将图片序列转换为视频文件";

    m.attr("os") = ravik::import("os");
    m.attr("shutil") = ravik::import("shutil");
    m.attr("tempfile") = ravik::import("tempfile");
    m.attr("Path") = ravik::import_from("pathlib", "Path");
    m.attr("datetime") = ravik::import_from("datetime", "datetime");
    m.attr("BASE_DIR") = ravik::import_from("conf", "BASE_DIR");
    m.attr("ensure_dir") = ravik::import_from("utils.fs", "ensure_dir");

    m.def("check_moviepy_installed", &check_moviepy_installed,
          nb::sig("def check_moviepy_installed() -> bool"),
          "检查 moviepy 是否已安装");

    m.def("images_to_video", &images_to_video, "image_paths"_a, "output_path"_a,
          "duration"_a = 5.0, "fps"_a = 24,
          nb::sig("def images_to_video(image_paths: list[str], output_path: str, "
                  "duration: float = 5.0, fps: int = 24) -> str"),
          "将图片序列转换为视频\n\n"
          "Args:\n"
          "    image_paths: 图片路径列表\n"
          "    output_path: 输出视频路径\n"
          "    duration: 每张图片显示时长（秒）\n"
          "    fps: 视频帧率\n\n"
          "Returns:\n"
          "    生成的视频路径");

    m.def("convert_images_to_video_for_publish", &convert_images_to_video_for_publish,
          "image_paths"_a, "title"_a.none() = "converted", "duration"_a = 5.0,
          nb::sig("def convert_images_to_video_for_publish(image_paths: list[str], "
                  "title: str = 'converted', duration: float = 5.0) -> str"),
          "为发布功能转换图片为视频\n\n"
          "Args:\n"
          "    image_paths: 图片路径列表（相对或绝对路径）\n"
          "    title: 用于生成视频文件名的标题\n"
          "    duration: 每张图片显示时长（秒）\n\n"
          "Returns:\n"
          "    生成的视频绝对路径");
}
