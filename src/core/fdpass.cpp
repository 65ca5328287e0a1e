// Messages with file descriptors over a Unix-domain socket.
#include <ravik/fdpass.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ravik {

// Sends and receives one message whose bytes travel with open file descriptors as SCM_RIGHTS
// ancillary data, retrying when a signal interrupts. The sender returns 0 or an errno value; the
// receiver returns recvmsg's result, with errno set on failure.
int send_with_fds(int socket, const void *data, std::size_t size, const int *fds, std::size_t count) {
    iovec iov{const_cast<void *>(data), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * count));
    if (count > 0) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
        if (cmsg == nullptr)
            return EINVAL;
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * count);
    }
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into a returned EPIPE instead of a SIGPIPE.
        if (::sendmsg(socket, &msg, MSG_NOSIGNAL) >= 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

ssize_t receive_with_fds(int socket, void *data, std::size_t size, int *fds, std::size_t max,
                         std::size_t &count) {
    // Zeroed first, so a failed receive reports no descriptors.
    count = 0;
    iovec iov{data, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        // Close-on-exec is set on arrival, so a concurrent fork and exec cannot inherit them.
        n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return n;
    for (cmsghdr *cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS)
            continue;
        // cmsg_len includes the header: on 64-bit Linux three descriptors give (28 - 16) / 4 = 3.
        const std::size_t got = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < got; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
            // These are already open in this process, so any beyond max must be closed or they
            // leak.
            if (count < max)
                fds[count++] = fd;
            else
                ::close(fd);
        }
    }
    return n;
}

}  // namespace ravik
