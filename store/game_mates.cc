// The recent playmates: adding with the time of adding, removal, lookups, the
// file "gamemate.vx" and the load that keeps only this month's entries.
#include <cstring>

#include "store/logic_manager.h"
#include "store/record_file.h"
#include "store/text.h"

namespace vexa::store {

namespace {

constexpr size_t kText1CopyLimit = 31;
constexpr size_t kText2CopyLimit = 63;

uint32_t MateKey(const GameMate& mate) {
  return mate.userId;
}

}  // namespace

GameMate* VexaLogicManager::FindGameMate(uint32_t userId) noexcept {
  return Guarded<GameMate*>(nullptr, [this, userId]() REQUIRES(mutex_) {
    auto it = game_mates_.find(userId);
    return it == game_mates_.end() ? nullptr : &it->second;
  });
}

uint32_t VexaLogicManager::EnumGameMateIds(uint32_t* userIds) noexcept {
  return Guarded(0u, [this, userIds]() REQUIRES(mutex_) {
    if (userIds != nullptr) {
      uint32_t* out = userIds;
      for (const auto& entry : game_mates_) *out++ = entry.first;
    }
    return static_cast<uint32_t>(game_mates_.size());
  });
}

void VexaLogicManager::AddGameMate(uint32_t userId, const char* text1, const char* text2,
                                   uint32_t value) noexcept {
  Guarded([this, userId, text1, text2, value]()
              REQUIRES(mutex_) { AddGameMateLocked(userId, text1, text2, value); });
}

void VexaLogicManager::AddGameMateLocked(uint32_t userId, const char* text1, const char* text2,
                                         uint32_t value) {
  auto it = game_mates_.lower_bound(userId);
  // A known playmate keeps its first time of adding, so it ages out of the
  // table with the month in which it was first met.
  if (it != game_mates_.end() && it->first == userId) return;
  GameMate mate;
  std::memset(&mate, 0, sizeof(mate));
  mate.userId = userId;
  mate.addedTime = env_->UtcNowSeconds();
  CopyText(mate.text1, sizeof(mate.text1), kText1CopyLimit, text1);
  CopyText(mate.text2, sizeof(mate.text2), kText2CopyLimit, text2);
  mate.value = value;
  game_mates_.emplace_hint(it, userId, mate);
  SaveGameMatesLocked();
}

void VexaLogicManager::RemoveGameMate(uint32_t userId) noexcept {
  Guarded([this, userId]() REQUIRES(mutex_) { RemoveGameMateLocked(userId); });
}

void VexaLogicManager::RemoveGameMateLocked(uint32_t userId) {
  if (game_mates_.erase(userId) == 0) return;
  SaveGameMatesLocked();
}

void VexaLogicManager::SaveGameMates() noexcept {
  Guarded([this]() REQUIRES(mutex_) { SaveGameMatesLocked(); });
}

void VexaLogicManager::SaveGameMatesLocked() {
  SaveTableLocked(kGameMateFile, game_mates_);
}

void VexaLogicManager::LoadGameMates() noexcept {
  Guarded([this]() REQUIRES(mutex_) { LoadGameMatesLocked(); });
}

void VexaLogicManager::LoadGameMatesLocked() {
  game_mates_.clear();
  std::string bytes;
  if (!ReadUserFileLocked(kGameMateFile, &bytes)) return;
  // The month is taken in UTC, so a load keeps the same entries whatever the
  // machine's time zone. A clock outside the calendar keeps nothing.
  port::CivilTime now;
  if (!port::UtcCalendar(env_->UtcNowSeconds(), &now)) return;
  LoadRecords(bytes, &game_mates_, MateKey, [&now](const GameMate& mate) {
    port::CivilTime added;
    return port::UtcCalendar(mate.addedTime, &added) && added.year == now.year &&
           added.month == now.month;
  });
}

}  // namespace vexa::store
