// The spool's schema: the messages table every writer knows, and what this tool adds to it
// (the claim and handover columns, indexes, running totals kept by triggers). Internal to the
// spool module.
#pragma once

#include <string_view>

#include "vrel/error.hpp"

namespace vrel {

namespace sqlite {
class Connection;
}

// Brings the spool's schema up to date: creates the messages table on a new spool, adds the
// columns an older spool lacks, and, once, the claim and handover columns, the indexes and the
// totals with their triggers (in one write transaction; the totals are counted from the rows
// there). Each step runs only when something is missing, so an up-to-date spool costs no
// statement. A failed ALTER of the two oldest columns is ignored (another process may have added
// the column first); any other failure is the error.
Status prepare_spool_schema(sqlite::Connection& db);

// The running totals the triggers keep: every row, the characters of every body, the rows
// waiting (delivered = 0; expiry is not counted here).
inline constexpr std::string_view kSelectTotals =
    "SELECT row_count, body_chars, waiting FROM message_totals";

}  // namespace vrel
