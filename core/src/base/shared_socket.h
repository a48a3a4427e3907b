// Sockets that several tasks use at once.
#pragma once

#include <system_error>

namespace vyr {

// Readies a socket that several tasks use at once (one waiting to receive while others send):
// switches on now the non-blocking mode Asio switches on at the socket's first asynchronous
// operation. Asio notes that mode in the socket object, so two first operations started on two
// workers at once would both write the note; set before the socket is shared, it is only read.
// Synchronous calls on the socket still wait as before.
template <typename Socket>
void share_across_tasks(Socket& socket) {
    std::error_code ignored;  // on failure, the first operation sets it as it always did
    socket.native_non_blocking(true, ignored);
}

}  // namespace vyr
