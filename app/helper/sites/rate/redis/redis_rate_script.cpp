#include "app/helper/sites/rate/redis/redis_rate_script_internal.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "app/utils/error.h"
#include "app/utils/string_utils.h"

namespace siteshelper::helper::sites::redis {
namespace {

// The two access-rate rules for one site, run atomically inside Redis. It mirrors the
// in-process decision step for step; keep the two in step.
//
// KEYS[1]  the site's state: "<last visit time> <count>", absent = never visited (0, 0)
// KEYS[2]  (optional) where an earlier version kept that state, read when KEYS[1] is absent
//          and never written; left to expire (not declared on a cluster)
// ARGV[1]  "check" (records an allowed visit) or "peek" (writes nothing)
// ARGV[2..4] limit_interval, limit_count, limit_seconds: int64 in plain decimal
// ARGV[5]  the clock reading in seconds, or "" for the server's TIME
// ARGV[6], ARGV[7]  a floor state (last visit time, count) or "", "": visits made while
//          the store was out of reach; a check merges it into the stored state as
//          merge_floor() does (rate_store.h), and stores what that changed even when
//          refused, since those visits did happen
// Reply: {verdict (0 allowed, 1 spacing rule, 2 count rule), last, count, now}: the state
// after a check (unchanged when refused), or as stored for a peek; numbers as text so that
// no precision is lost on the way.
//
// Lua numbers are doubles. Times stay doubles, as in the process (subtraction and floor
// or ceil give the same results). The int64 limits are never turned into doubles for a
// comparison: the rounded elapsed time is printed as an exact integer and compared with
// the limit as decimal text. Redis never rolls a script back, so everything is checked
// before the one write (a single SET with its expiry).
//
// TIME before a write needs effects replication: the default from Redis 5, the only mode
// from 7. An older server refuses the SET, and so writes nothing.
constexpr std::string_view kScript = R"lua(
local TWO_63 = 9223372036854775808
local MAX_COUNT = 9007199254740992
local TTL_MARGIN_MS = 5000
local TTL_CAP_MS = 315360000000

local function fail(what)
  return redis.error_reply('ERR siteshelper rate script: ' .. what)
end

local function int64_text(s)
  if s == '0' then return s end
  local sign, digits = string.match(s, '^(%-?)([1-9]%d*)$')
  if not digits or #digits > 19 then return nil end
  if #digits == 19 then
    local bound = '9223372036854775807'
    if sign == '-' then bound = '9223372036854775808' end
    if digits > bound then return nil end
  end
  return s
end

local function number_value(s)
  if not string.find(s, '^[%-+]?%d+%.?%d*[eE]?[%-+]?%d*$') then return nil end
  local x = tonumber(s)
  if x == nil or x ~= x or x == math.huge or x == -math.huge then return nil end
  return x
end

local function count_value(s)
  if not string.find(s, '^%d+$') then return nil end
  local c = tonumber(s)
  if c == nil or c > MAX_COUNT then return nil end
  return c
end

-- An integral double with |x| < 2^63 as exact decimal text.
local function integer_text(x)
  local s = string.format('%.0f', x)
  if s == '-0' then s = '0' end
  return s
end

-- Compares two decimal integers given as text without leading zeros.
local function compare(a, b)
  local a_neg, b_neg = string.sub(a, 1, 1) == '-', string.sub(b, 1, 1) == '-'
  if a_neg ~= b_neg then
    if a_neg then return -1 end
    return 1
  end
  if a_neg then a, b = string.sub(a, 2), string.sub(b, 2) end
  local r = 0
  if #a ~= #b then
    if #a < #b then r = -1 else r = 1 end
  elseif a ~= b then
    if a < b then r = -1 else r = 1 end
  end
  if a_neg then return -r end
  return r
end

local function less_than(elapsed, limit)
  if elapsed ~= elapsed or elapsed >= TWO_63 then return false end
  if elapsed < -TWO_63 then return true end
  return compare(integer_text(math.floor(elapsed)), limit) < 0
end

local function greater_than(elapsed, limit)
  if elapsed ~= elapsed or elapsed < -TWO_63 then return false end
  if elapsed >= TWO_63 then return true end
  return compare(integer_text(math.ceil(elapsed)), limit) > 0
end

local mode = ARGV[1]
if #ARGV ~= 7 or (mode ~= 'check' and mode ~= 'peek') then return fail('bad arguments') end
local interval, limit, spacing = int64_text(ARGV[2]), int64_text(ARGV[3]), int64_text(ARGV[4])
if not interval or not limit or not spacing then return fail('bad limits') end

local now
if ARGV[5] == '' then
  local t = redis.call('TIME')
  now = tonumber(t[1]) + tonumber(t[2]) / 1000000
else
  now = number_value(ARGV[5])
  if not now then return fail('bad clock reading') end
end

local last, count = 0, 0
local stored = redis.call('GET', KEYS[1])
if not stored and KEYS[2] then stored = redis.call('GET', KEYS[2]) end
if stored then
  local t, c = string.match(stored, '^(%S+) (%S+)$')
  if t then last, count = number_value(t), count_value(c) end
  if not t or not last or not count then return fail('unreadable state') end
end

local count_rule = interval ~= '0' and limit ~= '0'

-- The later last visit, and the larger count unless the earlier side's run was over by then.
local merged = false
if mode == 'check' and (ARGV[6] ~= '' or ARGV[7] ~= '') then
  local floor_last, floor_count = number_value(ARGV[6]), count_value(ARGV[7])
  if not floor_last or not floor_count then return fail('bad floor state') end
  local later_last, later_count, earlier_last, earlier_count = last, count, floor_last, floor_count
  if floor_last > last then
    later_last, later_count, earlier_last, earlier_count = floor_last, floor_count, last, count
  end
  local merged_count = later_count
  if count_rule and not greater_than(later_last - earlier_last, interval) then
    merged_count = math.max(later_count, earlier_count)
  end
  if later_last ~= last or merged_count ~= count then
    last, count, merged = later_last, merged_count, true
  end
end

local elapsed = now - last
local verdict = 0
local new_count = count
if spacing ~= '0' and less_than(elapsed, spacing) then
  verdict = 1
elseif count_rule then
  if greater_than(elapsed, interval) then new_count = 0 end
  if compare(integer_text(new_count), limit) >= 0 then
    verdict = 2
  else
    new_count = new_count + 1
  end
end

-- How long a state stays able to change an answer: until the spacing has passed and the run
-- has ended. After that a missing key answers exactly as the state would (first visit
-- allowed, count 1). The margin covers the strict boundary of the run and the expiry's
-- millisecond error; the cap bounds limits of decades (and INT64_MAX).
local function expiry_ms(visit)
  local window = 0
  if string.sub(spacing, 1, 1) ~= '-' then window = tonumber(spacing) end
  if count_rule and string.sub(interval, 1, 1) ~= '-' and tonumber(interval) > window then
    window = tonumber(interval)
  end
  local ms = (visit + window - now) * 1000 + TTL_MARGIN_MS
  if ms ~= ms or ms > TTL_CAP_MS then ms = TTL_CAP_MS end
  if ms < TTL_MARGIN_MS then ms = TTL_MARGIN_MS end
  return integer_text(math.floor(ms))
end

local function store(visit, visits)
  redis.call('SET', KEYS[1], string.format('%.17g', visit) .. ' ' .. integer_text(visits),
             'PX', expiry_ms(visit))
end

if mode == 'check' then
  if verdict == 0 then
    last, count = now, new_count
    store(last, count)
  elseif merged then
    store(last, count)
  end
end
return {verdict, string.format('%.17g', last), integer_text(count), string.format('%.17g', now)}
)lua";

std::string sha1_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    throw RuntimeError("SHA-1 of the rate script failed");
  }
  return utils::to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Over the exact bytes sent with EVAL, or every EVALSHA would miss. Made while the library
// loads, not on first use: a first use is a lock of its own, which a child after fork() could
// inherit taken.
const std::string kScriptSha1 = sha1_hex(kScript);

}  // namespace

std::string_view rate_script() { return kScript; }

const std::string& rate_script_sha1() { return kScriptSha1; }

}  // namespace siteshelper::helper::sites::redis
