// The recent playmates: adding with the time of adding, removal, lookups, the
// file "gamemate.vx" and the load that keeps only this month's entries.
#include <cstdint>
#include <cstring>

#include "store/logic_manager.h"
#include "store/record_file.h"
#include "store/text.h"

namespace vexa::store {

namespace {

constexpr size_t kText1CopyLimit = 31;
constexpr size_t kText2CopyLimit = 63;

constexpr int64_t kSecondsPerDay = 86400;

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Whether a time falls in the UTC calendar month of `now`: its year and month
// as UtcCalendar gives them are now's. Rather than a conversion per entry,
// the month's span of seconds is worked out once from now's own fields (UTC
// has no leap seconds in these counts), and where UtcCalendar converts the
// whole span, as it does on every platform with a 64-bit time_t, a time is
// in the month exactly when it is in the span.
class SameUtcMonth {
 public:
  // False when the clock itself is outside the calendar.
  bool Start(int64_t now) {
    if (!port::UtcCalendar(now, &now_)) return false;
    first_ =
        now - ((now_.day - 1) * kSecondsPerDay + now_.hour * 3600 + now_.minute * 60 + now_.second);
    end_ = first_ + DaysInMonth(now_.year, now_.month) * kSecondsPerDay;
    port::CivilTime last;
    whole_span_ = port::UtcCalendar(end_ - 1, &last);
    return true;
  }

  bool Holds(int64_t time) const {
    if (whole_span_) return first_ <= time && time < end_;
    port::CivilTime added;
    return port::UtcCalendar(time, &added) && added.year == now_.year && added.month == now_.month;
  }

 private:
  port::CivilTime now_;
  int64_t first_ = 0;
  int64_t end_ = 0;
  bool whole_span_ = false;
};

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
  if (!HasUserDirLocked()) return;
  // The month is taken in UTC, so a load keeps the same entries whatever the
  // machine's time zone. A clock outside the calendar keeps nothing.
  SameUtcMonth month;
  if (!month.Start(env_->UtcNowSeconds())) return;
  LoadTableFile(env_, UserFilePathLocked(kGameMateFile), &game_mates_,
                [&month](const GameMate& mate) { return month.Holds(mate.addedTime); });
}

}  // namespace vexa::store
