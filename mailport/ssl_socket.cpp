// The socket under a TLS connection, for both ends: a BIO that writes
// without SIGPIPE, and the waits of a TLS call that did not complete.
#include "net.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

using namespace net;

namespace {

// Puts a plain descriptor under an OpenSSL connection through a custom BIO that keeps the
// descriptor number in its data pointer. A read or write that would block sets the BIO's retry
// flags, which SSL_get_error reports as a wanted direction; tls_wait then waits for that direction
// so the caller can repeat its TLS call. The caller keeps the byte count from tls_traffic between
// attempts.
int socket_of(BIO *bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int socket_write(BIO *bio, const char *data, int size) {
    int fd = socket_of(bio);
    ssize_t n;
    while ((n = send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL)) < 0 && errno == EINTR) {}
    if (n < 0 && errno == ENOTSOCK)  // not a socket (a pipe): a plain write
        while ((n = write(fd, data, static_cast<size_t>(size))) < 0 && errno == EINTR) {}
    // A retry flag left from an earlier call would make a hard error look like one worth waiting
    // for.
    BIO_clear_retry_flags(bio);
    if (n < 0 && would_block(errno)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int socket_read(BIO *bio, char *data, int size) {
    ssize_t n;
    while ((n = read(socket_of(bio), data, static_cast<size_t>(size))) < 0 && errno == EINTR) {}
    BIO_clear_retry_flags(bio);
    if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    else if (n < 0 && would_block(errno)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

int socket_puts(BIO *bio, const char *text) {
    return socket_write(bio, text, static_cast<int>(strlen(text)));
}

long socket_ctrl(BIO *bio, int command, long, void *pointer) {
    switch (command) {
    case BIO_C_GET_FD:  // SSL_get_fd
        if (pointer) *static_cast<int *>(pointer) = socket_of(bio);
        return socket_of(bio);
    case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    // OpenSSL flushes during the handshake and takes 0 as failure, so success must be reported.
    case BIO_CTRL_FLUSH:  // writes are not buffered here
    case BIO_CTRL_DUP: return 1;
    default: return 0;
    }
}

// The descriptor stays open when the BIO goes: its stream closes it.
int socket_create(BIO *bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD *socket_method() {
    // Built once; if creation fails, the null stays and every later attach_socket returns false.
    static BIO_METHOD *method = [] {
        BIO_METHOD *m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                         "socket without SIGPIPE");
        if (m) {
            BIO_meth_set_write(m, socket_write);
            BIO_meth_set_read(m, socket_read);
            BIO_meth_set_puts(m, socket_puts);
            BIO_meth_set_ctrl(m, socket_ctrl);
            BIO_meth_set_create(m, socket_create);
        }
        return m;
    }();
    return method;
}

}  // namespace

bool net::attach_socket(SSL *connection, int fd) {
    BIO_METHOD *method = socket_method();
    BIO *bio = method ? BIO_new(method) : nullptr;
    if (!bio) return false;
    // Descriptor 0, which the server uses, is stored as a null pointer and still reads back as 0.
    BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    // With one BIO for both directions the connection takes over the single reference, so SSL_free
    // releases it.
    SSL_set_bio(connection, bio, bio);
    return true;
}

uint64_t net::tls_traffic(SSL *connection) {
    return BIO_number_read(SSL_get_rbio(connection)) + BIO_number_written(SSL_get_wbio(connection));
}

bool net::tls_wait(SSL *connection, int result, Wait &wait, uint64_t &traffic) {
    // If 500 bytes of a longer record arrived, the count rose by 500 and the wait starts afresh,
    // though the TLS call returned no data.
    if (uint64_t now = tls_traffic(connection); now != traffic) {
        traffic = now;
        wait.progress();
    }
    switch (SSL_get_error(connection, result)) {
    case SSL_ERROR_WANT_READ: return wait.ready(false);
    case SSL_ERROR_WANT_WRITE: return wait.ready(true);
    default: return false;
    }
}
