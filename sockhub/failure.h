/* Why the transport's last connection failed: an addition of the transport
 * library (libsockhub.so.1 / sockhub.dll) of its own, beside the socket
 * interfaces the messenger library uses. The messenger library's contract
 * (include/vexa) does not change: a host that wants to say why a connection
 * failed asks the transport directly, after OnConnectState(1).
 *
 * Plain C, so that any host compiler reads it. Installed as
 * include/sockhub/failure.h.
 *
 * Finding the function: the transport is loaded as the messenger library's
 * dependency, so the host looks it up in the module already loaded:
 *   POSIX:   dlsym(dlopen("libsockhub.so.1", RTLD_NOW | RTLD_NOLOAD), SOCKHUB_LAST_FAILURE_NAME)
 *   Windows: GetProcAddress(GetModuleHandleA("sockhub.dll"), SOCKHUB_LAST_FAILURE_NAME)
 * A transport without it (another implementation) simply has no reason to
 * give. */
#ifndef VEXA_SOCKHUB_FAILURE_H_
#define VEXA_SOCKHUB_FAILURE_H_

#include "vexa/platform.h"

/* The reasons. The values are a contract: new ones are only added. */
enum SockhubFailureReason {
  kSockhubNoFailure = 0,          /* nothing failed yet, or the last attempt succeeded */
  kSockhubRefused = 1,            /* nothing listens at the address and port */
  kSockhubUnreachable = 2,        /* no route to the address */
  kSockhubTimedOut = 3,           /* no answer (TCP, or the TLS handshake) within the timeout */
  kSockhubUntrusted = 4,          /* the certificate is not issued by an authority trusted */
  kSockhubExpired = 5,            /* the certificate is outside its validity period */
  kSockhubNameMismatch = 6,       /* the certificate is not for the server's name or address */
  kSockhubServerSpeaksTls = 7,    /* the settings say tls = off, and the server speaks TLS */
  kSockhubServerSpeaksPlain = 8,  /* the client expects TLS, and the server does not speak it */
  kSockhubSettingsUnusable = 9,   /* sockhub.conf (or SOCKHUB_CONF) cannot be used */
  kSockhubTlsFailed = 10,         /* another TLS failure (protocol, cipher, an alert) */
  kSockhubClosedByServer = 11,    /* an established connection was closed by the server */
  kSockhubConnectionLost = 12,    /* an established connection failed (reset, a bad frame) */
  kSockhubOtherFailure = 13       /* anything else (no descriptor, no memory, a bad port) */
};

/* The reason of the last connection attempt that failed or connection that
 * ended in this process (the messenger library makes one socket per
 * process), as a SockhubFailureReason; a successful attempt resets it to
 * kSockhubNoFailure. When `text` is not null and `capacity` is not 0, a
 * sentence in UTF-8 saying what happened (naming the file of the authority
 * trusted, the name expected, the settings file and line) is copied there,
 * cut at a character boundary to fit and always NUL-terminated. Any thread;
 * the reason is set before the OnConnect or OnDisconnect that reports the
 * failure runs. */
typedef uint32_t(VEXA_CALL* SockhubLastFailureFn)(char* text, uint32_t capacity);
#define SOCKHUB_LAST_FAILURE_NAME "SockhubLastFailure"

#endif /* VEXA_SOCKHUB_FAILURE_H_ */
