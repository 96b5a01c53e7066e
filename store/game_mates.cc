// The recent playmates: adding with the time of adding, removal, lookups, the
// file "gamemate.vx" and the load that keeps only this month's entries.
#include <cstring>
#include <memory>
#include <utility>

#include "store/logic_manager.h"
#include "store/record_file.h"
#include "store/text.h"

namespace vexa::store {

namespace {

constexpr size_t kText1CopyLimit = 31;
constexpr size_t kText2CopyLimit = 63;

}  // namespace

GameMate* VexaLogicManager::FindGameMate(uint32_t userId) noexcept {
  return Guarded<GameMate*>(nullptr,
                            [this, userId]() REQUIRES(mutex_) { return game_mates_.Find(userId); });
}

uint32_t VexaLogicManager::EnumGameMateIds(uint32_t* userIds) noexcept {
  return Guarded(0u, [this, userIds]() REQUIRES(mutex_) {
    if (userIds != nullptr) {
      uint32_t* out = userIds;
      game_mates_.ForEach([&out](uint32_t key, const GameMate&) { *out++ = key; });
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
  // A known playmate keeps its first time of adding, so it ages out of the
  // table with the month in which it was first met.
  if (game_mates_.Find(userId) != nullptr) return;
  GameMate mate;
  std::memset(&mate, 0, sizeof(mate));
  mate.userId = userId;
  mate.addedTime = env_->UtcNowSeconds();
  CopyText(mate.text1, sizeof(mate.text1), kText1CopyLimit, text1);
  CopyText(mate.text2, sizeof(mate.text2), kText2CopyLimit, text2);
  mate.value = value;
  game_mates_.Assign(mate);
  SaveGameMatesLocked();
}

void VexaLogicManager::RemoveGameMate(uint32_t userId) noexcept {
  Guarded([this, userId]() REQUIRES(mutex_) { RemoveGameMateLocked(userId); });
}

void VexaLogicManager::RemoveGameMateLocked(uint32_t userId) {
  if (!game_mates_.Erase(userId)) return;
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
  game_mates_.Clear();
  std::unique_ptr<char[]> block;
  size_t count = 0;
  if (!ReadUserRecordsLocked(kGameMateFile, sizeof(GameMate), &block, &count)) return;
  // The month is taken in UTC, so a load keeps the same entries whatever the
  // machine's time zone. A clock outside the calendar keeps nothing.
  port::CivilTime now;
  if (!port::UtcCalendar(env_->UtcNowSeconds(), &now)) return;
  game_mates_.Load(std::move(block), count, [&now](const GameMate& mate) {
    port::CivilTime added;
    return port::UtcCalendar(mate.addedTime, &added) && added.year == now.year &&
           added.month == now.month;
  });
}

}  // namespace vexa::store
