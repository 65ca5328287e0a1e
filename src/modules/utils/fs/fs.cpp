// utils.fs: the one way the package creates the directories it writes into.
//
// Directory creation never uses the exist-ok mode: some sandboxes put a file
// system layer in front of mkdir that mishandles "already exists" in that
// mode, so the path is tested first and only what is missing is created.
//
// Every level the call creates gets the mode in the creating mkdir itself
// (the umask can only narrow it), the missing ancestors included: a private
// folder is never open to others, not even for a moment.
#include <ravik/py.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

void make_level(nb::handle path, bool parents, nb::handle mode);

// A missing ancestor, as pathlib makes it: one that exists by now as a
// directory (made meanwhile by someone else) is as good as made.
void make_ancestor(nb::handle path, nb::handle mode) {
    try {
        make_level(path, true, mode);
    } catch (nb::python_error &err) {
        if (!ravik::matches(err, PyExc_OSError) || !nb::cast<bool>(path.attr("is_dir")()))
            throw;
    }
}

void make_level(nb::handle path, bool parents, nb::handle mode) {
    try {
        path.attr("mkdir")("mode"_a = mode);
    } catch (nb::python_error &err) {
        if (!ravik::matches(err, PyExc_FileNotFoundError) || !parents)
            throw;
        nb::object parent = path.attr("parent");
        if (parent.equal(path))
            throw;
        ravik::handling(err, [&] {
            make_ancestor(parent, mode);
            path.attr("mkdir")("mode"_a = mode);
        });
    }
}

void ensure_dir(nb::object path, nb::object parents, nb::object mode) {
    if (nb::cast<bool>(path.attr("exists")()))
        return;
    try {
        make_level(path, ravik::truthy(parents), mode);
    } catch (nb::python_error &err) {
        // Someone created it between the test and the creation (or a
        // dangling link sits there): nothing more to do.
        if (!ravik::matches(err, PyExc_FileExistsError))
            throw;
    }
}

}  // namespace

RAVIK_MODULE(fs, m) {
    m.def("ensure_dir", &ensure_dir, "path"_a, "parents"_a = true, "mode"_a = 0777,
          nb::sig("def ensure_dir(path: pathlib.Path, parents: bool = True, mode: int = 0o777) "
                  "-> None"),
          "Create ``path`` (and, with ``parents``, its missing ancestors) unless it exists; "
          "every level made gets ``mode`` as it is made.");
}
