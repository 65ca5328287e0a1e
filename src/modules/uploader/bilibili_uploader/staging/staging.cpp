// uploader.bilibili_uploader.staging: every Bilibili upload attempt gets the
// video under a path of its own, so the upload tool never resumes from a
// checkpoint that an older attempt left behind.
//
// The staged file lives in ~/.ravik/tmp/bilibili-upload/publish-<random>/,
// as a hard link to the user's file (no data copied) or, where linking
// fails, as a private copy.  The user's own file is never moved or changed,
// and the clean-up deletes nothing outside an attempt directory of the
// staging root, whatever path it is handed.
#include <ravik/py.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

ravik::Globals G;

const char *const kCleanupWarning =
    "B站临时素材清理受限；已隔离，不影响发布结果或下一次发布";

// ~/.ravik/tmp/bilibili-upload for the home directory of the moment, as it
// is spelled (not resolved).
nb::object staging_root() {
    return G.get("Path").attr("home")().attr("joinpath")(".ravik", "tmp", "bilibili-upload");
}

// True when `staged` lies directly in an attempt directory made by
// prepare_upload_video: a "publish-*" directory (not a link) directly inside
// the staging root.
bool is_own_staging_path(nb::handle staged) {
    nb::object parent = staged.attr("parent");
    nb::object name = parent.attr("name");
    if (!nb::cast<bool>(name.attr("startswith")("publish-")))
        return false;
    if (nb::cast<bool>(parent.attr("is_symlink")()))
        return false;
    nb::object realpath = G.get("os").attr("path").attr("realpath");
    nb::object where = realpath(parent.attr("parent"));
    nb::object root = realpath(staging_root());
    return where.equal(root);
}

void warn_cleanup_refused() { G.get("bilibili_logger").attr("warning")(kCleanupWarning); }

void cleanup_upload_video(nb::object staged) {
    staged = G.get("Path")(staged);
    try {
        if (!is_own_staging_path(staged)) {
            warn_cleanup_refused();
            return;
        }
        staged.attr("unlink")("missing_ok"_a = true);
        staged.attr("parent").attr("rmdir")();
    } catch (nb::python_error &err) {
        if (!ravik::matches(err, PyExc_OSError))
            throw;
        warn_cleanup_refused();
    }
}

// The staged file: a hard link to `source`, else a copy of its contents made
// private to the owner.  A hard link keeps the user's mode: changing it would
// change the user's file.
void place_staged_file(nb::handle source, nb::handle staged) {
    nb::object os = G.get("os");
    try {
        os.attr("link")(source, staged);
        return;
    } catch (nb::python_error &link_err) {
        if (!ravik::matches(link_err, PyExc_OSError))
            throw;
        ravik::handling(link_err, [&] {
            G.get("shutil").attr("copyfile")(source, staged);
            os.attr("chmod")(staged, 0600);
        });
    }
}

nb::object prepare_upload_video(nb::object file_path) {
    nb::object path_type = G.get("Path");
    nb::object given = path_type(file_path);
    nb::object source = given.attr("resolve")("strict"_a = true);

    nb::object root = staging_root();
    G.get("ensure_dir")(root);
    nb::object attempt = G.get("tempfile").attr("mkdtemp")("prefix"_a = "publish-", "dir"_a = root);
    nb::object staged = path_type(attempt).attr("joinpath")(given.attr("name"));

    ravik::on_error([&] { place_staged_file(source, staged); },
                    [&] { G.get("cleanup_upload_video")(staged); });
    return staged;
}

}  // namespace

RAVIK_MODULE(staging, m) {
    G.bind(m);
    m.doc() = "Give each new publishing attempt its own upstream checkpoint identity.";

    for (const char *name : {"os", "shutil", "tempfile"})
        m.attr(name) = ravik::import(name);
    m.attr("Path") = ravik::import_from("pathlib", "Path");
    m.attr("bilibili_logger") = ravik::import_from("utils.log", "bilibili_logger");
    m.attr("ensure_dir") = ravik::import_from("utils.fs", "ensure_dir");

    m.def("prepare_upload_video", &prepare_upload_video, "file_path"_a,
          nb::sig("def prepare_upload_video(file_path: str) -> pathlib.Path"),
          "Preserve the user input while avoiding checkpoints from older attempts.");
    m.def("cleanup_upload_video", &cleanup_upload_video, "staged"_a,
          nb::sig("def cleanup_upload_video(staged: pathlib.Path) -> None"),
          "Only remove our own alias and empty directory; denial is non-fatal.");
}
