// utils.fs: the one way the package creates the directories it writes into.
//
// Directory creation never uses the exist-ok mode: some sandboxes put a file
// system layer in front of mkdir that mishandles "already exists" in that
// mode, so the path is tested first and only what is missing is created.
#include <ravik/py.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

void ensure_dir(nb::object path, nb::object parents) {
    if (nb::cast<bool>(path.attr("exists")()))
        return;
    try {
        path.attr("mkdir")("parents"_a = parents);
    } catch (nb::python_error &err) {
        // Someone created it between the test and the creation (or a
        // dangling link sits there): nothing more to do.
        if (!ravik::matches(err, PyExc_FileExistsError))
            throw;
    }
}

}  // namespace

RAVIK_MODULE(fs, m) {
    m.def("ensure_dir", &ensure_dir, "path"_a, "parents"_a = true,
          nb::sig("def ensure_dir(path: pathlib.Path, parents: bool = True) -> None"),
          "Create ``path`` (and, with ``parents``, its missing ancestors) unless it exists.");
}
