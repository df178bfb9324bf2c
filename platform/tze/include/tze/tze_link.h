// tze_link.h: the one-time link token and the client's first message on a session's own socket.
// Shared by the listener (makes the token), the client (presents it) and the session (checks it).
//
// In the UNIX-socket (2) and TCP link modes a session listens on a socket of its own. The listener
// makes a random token per session, passes it to the session as listener parameter 12 and sends it
// to the client with its answer. The first message a client sends on the session's socket is the
// hello: the int32 magic TZ_LINK_HELLO_MAGIC ("TZK1", big-endian) followed by the 32 raw token
// bytes, 36 bytes in all, nothing else. The session admits the first peer whose hello matches; any
// other peer (wrong token, short or slow hello, on a UNIX socket another user) is dropped and the
// wait goes on until the overall deadline.
//
// Token text: TZ_LINK_TOKEN_HEX (64) lower-case hex digits of the 32 bytes, terminated. Results:
// 0 = success, negative TZ_ERROR_CODES (-10 I/O failure, -11 no admitted client within the wait,
// -66 a malformed argument). Every call is thread-safe.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

enum {
  TZ_LINK_TOKEN_BYTES = 32,
  TZ_LINK_TOKEN_HEX = 64,               // hex digits of a token text, terminator not counted
  TZ_LINK_HELLO_MAGIC = 0x545A4B31,     // "TZK1"
  TZ_LINK_HELLO_BYTES = 4 + 32,
  TZ_LINK_HELLO_WAIT_MS = 2000,         // how long one peer may take to send its hello
  TZ_LINK_PATH_MAX = 108,               // room for a UNIX socket path, terminator included
};

// Fills text[TZ_LINK_TOKEN_HEX + 1] with a fresh token from the system's random source.
// 0, or -10 when no random bytes can be had.
int TZ_link_token_generate(char* text);

// 1 when text is a well-formed token text (64 lower-case hex digits, nothing more), else 0.
int TZ_link_token_valid(const char* text);

// Builds the hello for token text into out[TZ_LINK_HELLO_BYTES]. 0, or -66 for a malformed token.
int TZ_link_hello_build(const char* token_text, unsigned char* out);

// 1 when msg[TZ_LINK_HELLO_BYTES] is the hello of token text, else 0 (also for a malformed token).
// The comparison takes the same time wherever the bytes differ.
int TZ_link_hello_check(const unsigned char* msg, const char* token_text);

// Client side: writes the hello on a connected socket. 0, -10 or -66.
int TZ_link_send_hello(int fd, const char* token_text);

// Path of the UNIX socket of session pid into path[cap]: "/tmp/tze_link_<euid>/s.<pid>.comm".
// The folder is private to the service account (see TZ_link_listen_unix). 0, or -66 when cap is
// too small.
int TZ_link_unix_path(int pid, char* path, size_t cap);

// Session side, mode 2: makes the private folder when missing (mode 0700; an existing one must be
// a real folder of the effective user without group or other rights), removes a stale socket of
// this process's path and listens on it (socket file mode 0600). *fd is close-on-exec; path[cap]
// receives the path. 0, -10 (socket, bind, listen or an unsafe folder; errno kept) or -66.
int TZ_link_listen_unix(char* path, size_t cap, int* fd);

// Session side, TCP: listens on the IPv6 wildcard address (IPv4 wildcard as fall-back) on a port
// the system chooses. *fd is close-on-exec, *port the bound port. 0 or -10.
int TZ_link_listen_tcp(int* fd, int* port);

// Session side: waits up to timeout_ms for a peer that presents the hello of token_text on
// listening socket listen_fd and returns its connected socket in *client_fd (owned by the caller,
// close-on-exec). Peers with a wrong, short or late hello are closed; on a UNIX socket a peer of
// another user is closed before it is read. Interrupted waits resume with the time left.
// 0, -11 when no peer was admitted in time, -10 on a failure of the listening socket, -66 for a
// malformed token.
int TZ_link_accept_client(int listen_fd, const char* token_text, int timeout_ms, int* client_fd);

}  // extern "C"
