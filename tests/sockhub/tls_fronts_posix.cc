// The TLS fronts in the test's own process: a thread that runs the relays,
// and calls handed to it.
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "tests/sockhub/tls_fronts.h"
#include "tests/sockhub/tls_relay.h"

namespace sockhub::testing {

namespace {

class InProcessFronts final : public TlsFronts {
 public:
  InProcessFronts()
      : work_(asio::make_work_guard(io_)), hub_(io_), thread_([this] { io_.run(); }) {}

  const std::string& authority_pem() override { return hub_.authority_pem(); }

  uint16_t Open(FrontCertificate certificate, uint16_t inner_port) override {
    return Call([&] { return hub_.Open(certificate, inner_port); });
  }

  void Close(uint16_t port) override {
    Call([&] {
      hub_.Close(port);
      return 0;
    });
  }

  // Ends the thread, so that nothing runs OpenSSL while the process ends.
  void Stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  template <typename F>
  auto Call(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(f);
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  RelayHub hub_;
  std::thread thread_;
};

}  // namespace

TlsFronts& TlsFronts::Get() {
  // Never destroyed. Its thread is stopped at exit, before OpenSSL's own
  // clean-up (registered earlier, when the certificates were made, so run
  // later).
  static InProcessFronts* fronts = [] {
    try {
      auto* made = new InProcessFronts();
      std::atexit([] { fronts->Stop(); });
      return made;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the TLS fronts cannot start: %s\n", e.what());
      std::abort();
    }
  }();
  return *fronts;
}

}  // namespace sockhub::testing
