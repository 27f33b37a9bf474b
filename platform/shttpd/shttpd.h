#pragma once
// Small embedded HTTP server with the calling contract of the robot
// manager's endpoints: one io_context, run by shttpd_poll() on the calling
// thread, so every handler runs there and handlers of different requests
// interleave between their calls.
//
// A handler is called for each request whose path (before any '?') equals
// its URI, whatever the method. It is called again, with the body bytes that
// arrived meanwhile (bytes it did not consume come first), until it sets
// SHTTPD_END_OF_OUTPUT; while it has not, it is also called again every 50 ms
// without new bytes. When the connection fails before that, it is called
// once more with SHTTPD_CONNECTION_ERROR set. Its output goes out unchanged,
// then the connection closes.
//
// Streamed URIs ("/upload") get their first call right after the head with
// the body bytes already read, then pieces of at most kShttpdPieceSize bytes
// as they arrive. Every other URI gets the whole body (at most
// kShttpdMaxBody bytes, else 413) in its first call. Unregistered paths get
// "HTTP/1.0 404 Not Found"; no file is ever served.
//
// A request head must arrive within 10 s of the connection, and a body
// must make progress at least every 10 s; else the connection is closed.
// Of the 64 places, half at most go to connections still sending their
// request, 16 at most to one client address.
// A body over kShttpdMaxBody gets 413, chunked or not.
//
// Options (the program's command line): -ports <port> (default 8080),
// -root <dir> (only reported), -threads 1. Anything else makes shttpd_init
// fail. A port that cannot be bound is retried every second.
#include <cstddef>

#ifdef __cplusplus
extern "C" {
#endif

#define SHTTPD_END_OF_OUTPUT 1
#define SHTTPD_CONNECTION_ERROR 2

struct shttpd_ctx;

struct shttpd_arg {
  void* priv;       // the library's connection
  void* state;      // kept for the handler between calls of one request
  void* user_data;  // as registered
  struct {
    char* buf;      // body bytes offered (NUL after the last one)
    int len;        // their count
    int num_bytes;  // set by the handler: bytes consumed from the front
  } in;
  struct {
    char* buf;      // unused: write with shttpd_printf
    int len;
    int num_bytes;  // bytes written so far for this request
  } out;
  unsigned int flags;
};

typedef void (*shttpd_callback_t)(struct shttpd_arg*);

// NULL (and a line on stderr) for an option it does not know.
struct shttpd_ctx* shttpd_init(int argc, char* argv[]);
void shttpd_register_uri(struct shttpd_ctx* ctx, const char* uri, shttpd_callback_t callback, void* user_data);
// Serves what is pending, waiting at most `milliseconds` for something.
void shttpd_poll(struct shttpd_ctx* ctx, int milliseconds);
// Ends every request (unfinished handlers get SHTTPD_CONNECTION_ERROR) and
// frees the context.
void shttpd_fini(struct shttpd_ctx* ctx);
// Value of a request header (case-insensitive name), or NULL.
const char* shttpd_get_header(struct shttpd_arg* arg, const char* header_name);
// The client's IP address as text ("" when unknown).
const char* shttpd_remote_address(struct shttpd_arg* arg);
// Appends formatted text to the reply; returns the number of bytes added.
int shttpd_printf(struct shttpd_arg* arg, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}

constexpr size_t kShttpdPieceSize = 16384;
constexpr size_t kShttpdMaxBody = 8u << 20;
constexpr int kShttpdMaxConnections = 64;
// Connections one client address may hold; more are closed at accept.
constexpr int kShttpdMaxPerAddress = 16;
// Connections that have not sent a whole request yet (head, and the body of
// a URI that is not streamed) may hold no more places than this: a new
// connection beyond it closes the oldest such connection of the address
// holding the most, so slow or stalled senders never keep others waiting.
constexpr int kShttpdMaxUnsent = kShttpdMaxConnections / 2;
#endif
