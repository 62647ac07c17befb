#pragma once

#include <cstdint>
#include <vector>

#include "api/api.h"

namespace mirtal {

inline constexpr std::size_t kInboxSize = 20;
inline constexpr std::size_t kToastsPerCheck = 3;

// A notice's id as a whole number; a missing or non-numeric id counts as 0.
std::int64_t noticeId(const Table& notice);

// The objects among an Inbox answer's "items", in the answer's order.
std::vector<Table> inboxItems(const Table& answer);

// New items in front of the notices already held, every id kept once (its first occurrence),
// at most kInboxSize entries.
std::vector<Table> mergeNotices(const std::vector<Table>& fresh, const std::vector<Table>& held);

}  // namespace mirtal
