// TLS under the framing: the backend the build chose, behind one contract.
//
// TlsClientContext: what a socket's connections share, made once from the
// settings (TLS 1.2 and later; the authorities of ca_file, or the system's
// trust store).
//   static std::unique_ptr<TlsClientContext> Create(const std::filesystem::path& ca_file,
//                                                   std::string* error);
//   Null with `error` (one line) when ca_file cannot be used.
//
// TlsStream: one connection, on its connected TCP socket, which it does not
// own; constructed with the context and the name the server's certificate
// must carry (an IP literal, matched against its IP address entries, or a
// DNS name). May throw std::bad_alloc or std::system_error.
//   AsyncHandshake(h)          h(error_code): the chain and the name verified
//   AsyncReadSome(buffer, h)   h(error_code, n): n > 0 bytes of plaintext, or
//                              an error (the end of the stream is one)
//   AsyncWriteSome(buffer, h)  h(error_code, n): n > 0 bytes of the buffer
//                              taken, or an error
// One handshake first; then at most one read and one write under way at a
// time. Completions never run inside the call that starts them. Closing the
// socket ends every operation under way with an error. Everything on the
// socket's I/O thread.
#ifndef VEXA_SOCKHUB_TLS_STREAM_H_
#define VEXA_SOCKHUB_TLS_STREAM_H_

#if defined(_WIN32)
#include "sockhub/tls_schannel.h"
#else
#include "sockhub/tls_openssl.h"
#endif

#endif  // VEXA_SOCKHUB_TLS_STREAM_H_
