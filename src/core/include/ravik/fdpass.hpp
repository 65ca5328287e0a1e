// Messages with file descriptors over a Unix-domain socket (SCM_RIGHTS).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace ravik {

// Sends the `size` bytes at `data` (at least one) as one message on
// `socket`, with the `count` descriptors at `fds` attached.  0, or the errno
// of the failure.  Interrupted sends are retried.  Needs no GIL.
int send_with_fds(int socket, const void *data, std::size_t size, const int *fds, std::size_t count);

// Receives one message of at most `size` bytes into `data`, and up to `max`
// descriptors into `fds` (their number in `count`; they are close-on-exec,
// and any beyond `max` are closed).  The message's length, 0 at the end of
// the stream, or -1 with errno set.  Interrupted receives are retried.
// Needs no GIL.
ssize_t receive_with_fds(int socket, void *data, std::size_t size, int *fds, std::size_t max,
                         std::size_t &count);

}  // namespace ravik
