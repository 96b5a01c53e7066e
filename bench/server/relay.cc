// vexa_bench_relay: the least a server of raw sessions can do, as the limit
// the server's figures are set beside. It accepts sessions, takes the user id
// from each login block (no password, no store, no contacts), answers the
// login as accepted, and forwards every chat frame to the session of its
// recipient id, unchanged; every other frame is dropped. Nothing is logged,
// limited or kept. It speaks to the load generator (vexa_bench_loadgen
// --protocol vexa) exactly as vexa-server does, so one load generator drives
// both:
//
//   vexa_bench_relay [--listen HOST:PORT] [--threads N]
//
// It prints "listening on HOST:PORT" once it takes connections (port 0: a
// free one), as vexa-server does, and ends with status 0 on SIGTERM or SIGINT.
//
// Threads: N event loops (default: one per core), each with its own epoll,
// all waiting on the one listening socket (EPOLLEXCLUSIVE); a session lives
// on the loop that accepted it. A loop forwards what one read brought: the
// frames for one recipient are gathered and handed over under one hold of
// that session's output lock, and written at once from the forwarding thread
// (the recipient's loop writes only what a full socket left behind). The
// directory of logged-in users is taken shared once per read; a login or a
// closed session takes it exclusively, so a session is freed only when no
// forwarder can hold it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sockhub/frame_codec.h"
#include "vexa/packet.h"
#include "vexa/records.h"
#include "wire/chat_block.h"
#include "wire/messages.h"

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "vexa_bench_relay: %s\n", what.c_str());
  std::exit(1);
}

struct Session {
  int fd = -1;
  int epoll = -1;     // of the loop that owns it
  uint32_t user = 0;  // 0 until the login block came
  sockhub::FrameDecoder decoder;
  std::mutex out_mu;
  std::vector<uint8_t> out;  // under out_mu: bytes not yet written
  size_t out_done = 0;       // under out_mu: of them, written already
  bool waiting = false;      // under out_mu: writability asked of the owner's loop
};

std::shared_mutex g_directory_mu;
std::unordered_map<uint32_t, Session*> g_directory;  // under g_directory_mu

// Writes what the session owes until the socket is full; then asks its loop
// to finish once it can be written again. out_mu is held.
void FlushLocked(Session* s) {
  while (s->out_done < s->out.size()) {
    const ssize_t n = ::send(s->fd, s->out.data() + s->out_done, s->out.size() - s->out_done,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      s->out_done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!s->waiting) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.ptr = s;
        ::epoll_ctl(s->epoll, EPOLL_CTL_MOD, s->fd, &ev);
        s->waiting = true;
      }
      return;
    }
    return;  // a broken connection: its own loop sees it and closes it
  }
  s->out.clear();
  s->out_done = 0;
  if (s->waiting) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = s;
    ::epoll_ctl(s->epoll, EPOLL_CTL_MOD, s->fd, &ev);
    s->waiting = false;
  }
}

uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);  // the wire is little-endian, as this machine
  return v;
}

class Loop {
 public:
  Loop(int listener, int stop) : listener_(listener), stop_(stop) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) Die("epoll_create1 failed");
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &listener_;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev) != 0) Die("epoll_ctl failed");
    ev.events = EPOLLIN;
    ev.data.ptr = &stop_;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &ev) != 0) Die("epoll_ctl failed");
  }

  void Run() {
    epoll_event events[256];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 256, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        Die("epoll_wait failed");
      }
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &stop_) return;
        if (tag == &listener_) {
          Accept();
          continue;
        }
        Session* s = static_cast<Session*>(tag);
        if (events[i].events & EPOLLOUT) {
          std::lock_guard<std::mutex> lock(s->out_mu);
          FlushLocked(s);
        }
        if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) Read(s);
      }
    }
  }

 private:
  void Accept() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // none left, or another loop took it
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Session* s = new Session;
      s->fd = fd;
      s->epoll = epoll_;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = s;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        delete s;
      }
    }
  }

  void Read(Session* s) {
    const ssize_t n = ::read(s->fd, buffer_, sizeof buffer_);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      Close(s);
      return;
    }
    std::shared_lock<std::shared_mutex> directory(g_directory_mu, std::defer_lock);
    bool bad = false;
    const sockhub::FeedResult fed = s->decoder.Feed(
        buffer_, size_t(n), [&](const PacketHeader& h, const uint8_t* payload, uint32_t length) {
          if (h.mainType == MainType::Chat && h.subType == vexa::wire::chat::kMessage &&
              s->user != 0 && length >= vexa::wire::kChatHeadSize) {
            if (!directory.owns_lock()) directory.lock();
            Forward(h, payload, length, vexa::wire::ReadChatHead(payload, length).recipient_id);
          } else if (h.mainType == MainType::Account && h.subType == vexa::wire::account::kLogin &&
                     s->user == 0 && length >= 4) {
            // What came before the login is handed over first; the
            // directory is then changed alone.
            HandOver();
            if (directory.owns_lock()) directory.unlock();
            LogIn(s, Le32(payload));
          } else if (h.mainType == MainType::Account && h.subType == vexa::wire::account::kLogin) {
            bad = true;  // a second login
            return false;
          }
          return true;
        });
    HandOver();
    if (fed.status == sockhub::DecodeStatus::kBadMagic ||
        fed.status == sockhub::DecodeStatus::kTooLarge || bad) {
      if (directory.owns_lock()) directory.unlock();
      Close(s);
    }
  }

  // Gathers one frame for the recipient; frames for another recipient hand
  // over what was gathered first. The directory is held shared.
  void Forward(const PacketHeader& h, const uint8_t* payload, uint32_t length, uint32_t to) {
    if (to != gathered_for_) {
      HandOver();
      const auto it = g_directory.find(to);
      if (it == g_directory.end()) return;  // not online: dropped
      gathered_for_ = to;
      recipient_ = it->second;
    }
    sockhub::AppendFrame(gathered_, h, payload, length);
  }

  // Appends what was gathered to the recipient's output under one hold of its
  // lock, and writes it. The directory is held shared.
  void HandOver() {
    if (recipient_ != nullptr && !gathered_.empty()) {
      std::lock_guard<std::mutex> lock(recipient_->out_mu);
      recipient_->out.insert(recipient_->out.end(), gathered_.begin(), gathered_.end());
      FlushLocked(recipient_);
    }
    gathered_.clear();
    gathered_for_ = 0;
    recipient_ = nullptr;
  }

  void LogIn(Session* s, uint32_t user) {
    {
      std::unique_lock<std::shared_mutex> directory(g_directory_mu);
      g_directory[user] = s;
    }
    s->user = user;
    VersionInfo reply{};
    reply.status = 0;
    reply.userId = user;
    reply.dataVersion = 1;
    PacketHeader h{};
    h.mainType = MainType::Account;
    h.subType = 1;
    std::lock_guard<std::mutex> lock(s->out_mu);
    sockhub::AppendFrame(s->out, h, &reply, sizeof reply);
    FlushLocked(s);
  }

  void Close(Session* s) {
    {
      std::unique_lock<std::shared_mutex> directory(g_directory_mu);
      const auto it = g_directory.find(s->user);
      if (it != g_directory.end() && it->second == s) g_directory.erase(it);
    }
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s->fd, nullptr);
    ::close(s->fd);
    delete s;
  }

  int listener_;
  int stop_;
  int epoll_ = -1;
  uint8_t buffer_[65536];
  // The frames of the current read gathered for one recipient.
  std::vector<uint8_t> gathered_;
  uint32_t gathered_for_ = 0;
  Session* recipient_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = unsigned(std::strtoul(argv[++i], nullptr, 10));
      if (threads == 0) Die("--threads must be at least 1");
    } else {
      Die("usage: vexa_bench_relay [--listen HOST:PORT] [--threads N]");
    }
  }
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) Die("--listen takes HOST:PORT");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(std::strtoul(listen.c_str() + colon + 1, nullptr, 10)));
  if (::inet_pton(AF_INET, listen.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    Die("not an IPv4 address: " + listen.substr(0, colon));
  }

  // SIGTERM and SIGINT are taken by the main thread alone, which then stops
  // every loop; the loops inherit the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4096) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("cannot listen on " + listen + ": " + std::strerror(errno));
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) Die("eventfd failed");

  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::thread> running;
  for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<Loop>(listener, stop));
  for (auto& loop : loops) running.emplace_back([&loop] { loop->Run(); });
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  std::printf("listening on %s:%u\n", host, unsigned(ntohs(addr.sin_port)));
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  const uint64_t wake = 1;
  if (::write(stop, &wake, sizeof wake) != sizeof wake) Die("cannot stop the loops");
  for (std::thread& t : running) t.join();
  return 0;
}
