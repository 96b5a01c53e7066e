// The verified-credential cache: its random key, the tags under it, and the
// table bounded by count and age.
#include "server/core/credential_cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

namespace vexa::server {
namespace {

// Keeps one keyed tag per user whose password was lately verified, so a repeat login costs one
// HMAC. Matches and Remember build the tag through TagOf before taking the lock, then work on two
// structures it guards: a map from user to entry, and a list of users by last use, which each
// entry points into. The two must change together, or an entry's place would dangle. PutU32 writes
// the low byte first on any host.
void PutU32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

CredentialCache::CredentialCache(Clock& clock, const CredentialCacheOptions& options)
    : clock_(clock), capacity_(options.capacity), max_age_(options.max_age) {
  // Without a random key the tags could be forged: no cache at all.
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) capacity_ = 0;
}

CredentialCache::~CredentialCache() {
  OPENSSL_cleanse(key_.data(), key_.size());
}

bool CredentialCache::TagOf(uint32_t user, std::string_view password, const PasswordRecord& record,
                            Tag* tag) const {
  // The fixed-size fields first, the password last: no two inputs share a
  // message. The password is at most 63 bytes; anything longer never got in.
  constexpr size_t kHead = 4 + 4 + sizeof record.salt + sizeof record.hash;
  uint8_t message[kHead + 64];
  if (password.size() > sizeof message - kHead) return false;
  PutU32(message, user);
  PutU32(message + 4, record.iterations);
  std::memcpy(message + 8, record.salt.data(), record.salt.size());
  std::memcpy(message + 8 + record.salt.size(), record.hash.data(), record.hash.size());
  std::memcpy(message + kHead, password.data(), password.size());
  unsigned int length = 0;
  const bool ok = HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), message,
                       kHead + password.size(), tag->data(), &length) != nullptr &&
                  length == tag->size();
  // The buffer held the password in the clear; a plain memset just before the return could be
  // optimised away.
  OPENSSL_cleanse(message, sizeof message);
  return ok;
}

bool CredentialCache::Matches(uint32_t user, std::string_view password,
                              const PasswordRecord& record) {
  if (!enabled()) return false;
  Tag tag;
  const bool tagged = TagOf(user, password, record, &tag);
  const Clock::TimePoint now = clock_.Now();
  port::MutexLock lock(&mu_);
  const auto it = entries_.find(user);
  bool hit = false;
  if (it != entries_.end()) {
    // An entry ends at exactly max_age: with 86400 seconds, one aged 86399 can still hit. It goes
    // whatever password was presented.
    if (now - it->second.made >= max_age_) {
      order_.erase(it->second.place);
      entries_.erase(it);
    } else {
      hit = tagged && CRYPTO_memcmp(tag.data(), it->second.tag.data(), tag.size()) == 0;
      // A hit renews the place but not `made`, so frequent use cannot stretch an entry past
      // max_age. Splice moves the node itself, so `place` stays valid.
      if (hit) order_.splice(order_.end(), order_, it->second.place);
    }
  }
  ++(hit ? hits_ : misses_);
  return hit;
}

void CredentialCache::Remember(uint32_t user, std::string_view password,
                               const PasswordRecord& record) {
  if (!enabled()) return;
  Tag tag;
  if (!TagOf(user, password, record, &tag)) return;
  const Clock::TimePoint now = clock_.Now();
  port::MutexLock lock(&mu_);
  auto it = entries_.find(user);
  if (it == entries_.end()) {
    // With capacity 2 and order 7, 9, remembering 5 drops 7 and leaves 9, 5. The map entry goes
    // first because its key is read from the list's front.
    if (entries_.size() >= capacity_) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    it = entries_.emplace(user, Entry{}).first;
    it->second.place = order_.insert(order_.end(), user);
  } else {
    order_.splice(order_.end(), order_, it->second.place);
  }
  it->second.tag = tag;
  it->second.made = now;
}

void CredentialCache::Forget(uint32_t user) {
  port::MutexLock lock(&mu_);
  const auto it = entries_.find(user);
  if (it == entries_.end()) return;
  order_.erase(it->second.place);
  entries_.erase(it);
}

// Entries past max_age still count here until Matches meets them, since nothing sweeps the table.
CredentialCache::Stats CredentialCache::stats() {
  port::MutexLock lock(&mu_);
  return Stats{entries_.size(), hits_, misses_};
}

}  // namespace vexa::server
