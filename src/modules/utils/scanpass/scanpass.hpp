// What the parts of utils.scanpass share: the header check and the decoding
// in a process of its own.
#pragma once

#include <ravik/py.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace scanpass {

namespace nb = nanobind;

using Pixels = std::optional<std::uint64_t>;

// The pixels the header of the image file open at `fd` (of `size` bytes)
// states, or nullopt when its format or header is not one this reader
// knows (stated_size.cpp).
Pixels stated_pixels(int fd, std::uint64_t size);

// The text of the QR code in the image file open at `fd`, decoded by OpenCV
// in a process of its own under limits of memory and time; None when
// nothing is read, or when that process crashes or passes a limit (with a
// warning naming `qrcode_path`).  An OpenCV error is raised as cv2.error
// with its message; an interrupt kills the process before it propagates
// (decoding.cpp).
nb::object decode_in_child(int fd, nb::handle qrcode_path);

// Logs the one warning that says why the image at `qrcode_path` was not
// read (scanpass.cpp).
void warn(nb::handle qrcode_path, const std::string &cause);

// Binds the entry of the decoding server in the module (decoding.cpp).
void bind_decoding(nb::module_ &m);

}  // namespace scanpass
