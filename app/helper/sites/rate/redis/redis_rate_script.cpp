/*
 * Holds the Lua script that decides, records and penalizes visits inside Redis, and the SHA-1 by
 * which EVALSHA names it. A call first tries the two-rule shortcut or the lean windowed path; what
 * these do not take goes on to the general code, which searches a binary log in place and falls
 * back to reading the whole log as tables. A path gives up only before it has written, so the next
 * can start from the state as read. The paths must agree on every decision: a rule changed in one
 * has to change in the others. The digest is computed once at load from the same constant that the
 * accessor hands out.
 */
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
// KEYS[1]  the site's state: "<last visit time> <count>", then " <history>" when the site has
//          a pause or logged visits (rate_history_codec_internal.h: written in the binary
//          form, or the text form when the binary one cannot hold it; the text form of earlier
//          versions is read too); absent = never visited (0, 0, no history)
// KEYS[2]  (optional) where an earlier version kept that state, read when KEYS[1] is absent
//          and never written; left to expire (not declared on a cluster)
// ARGV[1]  "check" (records an allowed visit), "peek" (writes nothing) or "penalize"
// check and peek:
//   ARGV[2..4] limit_interval, limit_count, limit_seconds: int64 in plain decimal
//   ARGV[5]  the clock reading in seconds, or "" for the server's TIME
//   ARGV[6], ARGV[7]  a floor state (last visit time, count) or "", "": visits made while
//            the store was out of reach; a check merges it into the stored state as
//            merge_floor() does (rate_store.h), and stores what that changed even when
//            refused, since those visits did happen
//   ARGV[8], ARGV[9]  the visit's kind (hex of its bytes) and cost
//   ARGV[10] a floor history in the text form, or "" (merge_history())
//   ARGV[11] the number of rolling windows, then per window: length in seconds, count, kind
//            (hex, "-" for every kind)
//   Reply: {verdict (0 allowed, 1 spacing rule, 2 count rule, 3 pause, 4 window), last,
//   count, now, history (as stored)}: the state after a check (unchanged when refused), or as
//   stored for a peek; numbers as text so that no precision is lost on the way. A check on
//   a binary log that only appends to it replies {verdict, last, count, now, state, appended}
//   instead: the history is the one in the state's text (as read, or as written),
//   followed by the bytes appended. Every Lua string costs the server a pass over its bytes:
//   on that path the history is not made into a string of its own. The two-rule
//   shortcut replies with one text instead, "<verdict> <last> <count> <now>" (no history): a
//   table's reply costs the server more than the rest of such a check.
//   A two-rule check (a visit of cost 1, no floor history, no windows) may send ARGV[1..7]
//   alone. Without a floor state, and with limits from 0 to 10^15 - 1 (exact as doubles),
//   ARGV[1..5] may come packed as ARGV[1] alone: 33 bytes, a letter ('c' check and 'p' peek
//   on the server's TIME, 'C' and 'P' on the reading given) and four little-endian doubles,
//   interval, count, seconds and the reading (ignored on TIME). Each argument costs the
//   server a string and a table slot of its own. A packed check is the one the shortcut
//   answers.
//   A windowed check without a floor state may come packed too, limits, cost and window
//   lengths and counts from 0 to 10^15 - 1: ARGV[1] is a letter ('w' check and 'v' peek on the
//   server's TIME, 'W' and 'V' on the reading given), six little-endian doubles (interval,
//   count, seconds, the reading, the visit's cost, the number of windows, 1 to 255), then per
//   window its length and count as doubles and a byte for its kind: 0 every kind, 1 the
//   visit's, k >= 2 the kind in ARGV[k + 1]. ARGV[2] is the visit's kind, in hex as above,
//   and ARGV[3..] the windows' other kinds. The lean windowed path takes such checks.
// penalize: ARGV[5] as above, ARGV[6] the end asked for, ARGV[7] the reason (hex, "-" for
//   none, already made safe), ARGV[8..10] the escalation's first seconds, factor, maximum.
//   Reply: {paused, extended, new event, until, now} as apply_penalty() (rate_rules.h).
//
// Lua numbers are doubles. Times stay doubles, as in the process (subtraction and floor
// or ceil give the same results). The int64 limits are never turned into doubles for a
// comparison: the rounded elapsed time is printed as an exact integer and compared with
// the limit as decimal text. Redis never rolls a script back, so everything is checked
// before the one write: a single SET with its expiry, or, for a long log appended to in place,
// SETRANGE, APPEND and PEXPIRE on the string just read, which a server that takes the first
// write of a script does not refuse after it.
//
// TIME before a write needs effects replication: the default from Redis 5, the only mode
// from 7. An older server refuses the first write, and so writes nothing.
constexpr std::string_view kScript = R"lua(
local TWO_63 = 9223372036854775808
local MAX_COUNT = 9007199254740992
local TTL_MARGIN_MS = 5000
local TTL_CAP_MS = 315360000000
local DEFAULT_KIND = '736561726368'  -- the hex of "search", the kind of most checks
-- From about this long a history, two more commands cost the server less than making the state's
-- text again (two strings as long: the history cut out of the stored text, then the new text).
local IN_PLACE_BYTES = 256

local function fail(what)
  return redis.error_reply('ERR siteshelper rate script: ' .. what)
end

local function number_value(s)
  if not string.find(s, '^[%-+]?%d+%.?%d*[eE]?[%-+]?%d*$') then return nil end
  local x = tonumber(s)
  if x == nil or x ~= x or x == math.huge or x == -math.huge then return nil end
  return x
end

-- Digits alone always read as a number: `s * 1` is tonumber(s) with one conversion, not two.
local function count_value(s)
  if not string.find(s, '^%d+$') then return nil end
  local c = s * 1
  if c == nil or c > MAX_COUNT then return nil end
  return c
end

-- The arguments the two rules and the clock take, from either form.
local mode, arg_interval, arg_limit, arg_spacing, arg_clock, floor_t, floor_c
local now
local packed = #ARGV == 1
local interval_n, limit_n, spacing_n  -- a packed check's limits
-- A windowed check packed as the two-rule one is, with the visit's cost and the count of
-- windows, then per window its length, count and kind code; the kinds follow as ARGV[2..].
local windowed, cost_n, n_windows_n = not packed and #ARGV[1] >= 49, nil, nil
if packed or windowed then
  -- One unpack instead of a string per field and a pattern: no text to check, and no number
  -- read from text.
  local m
  if packed then
    if #ARGV[1] ~= 33 then return fail('bad arguments') end
    m, interval_n, limit_n, spacing_n, now = struct.unpack('<c1dddd', ARGV[1])
    if m == 'c' or m == 'C' then mode = 'check' elseif m == 'p' or m == 'P' then mode = 'peek' end
  else
    m, interval_n, limit_n, spacing_n, now, cost_n, n_windows_n =
      struct.unpack('<c1dddddd', ARGV[1])
    if m == 'w' or m == 'W' then mode = 'check' elseif m == 'v' or m == 'V' then mode = 'peek' end
    if not (n_windows_n >= 1 and n_windows_n <= 255 and n_windows_n % 1 == 0)
        or #ARGV[1] ~= 49 + 17 * n_windows_n then
      mode = nil
    end
  end
  if not mode then return fail('bad arguments') end
  -- Integers from 0 to 10^15 - 1 (NaN fails every comparison).
  if not (interval_n >= 0 and interval_n < 1e15 and interval_n % 1 == 0 and limit_n >= 0
      and limit_n < 1e15 and limit_n % 1 == 0 and spacing_n >= 0 and spacing_n < 1e15
      and spacing_n % 1 == 0) then
    return fail('bad limits')
  end
  if windowed and not (cost_n >= 1 and cost_n < 1e15 and cost_n % 1 == 0) then
    return fail('bad visit')
  end
  arg_clock = ''
  if m >= 'a' then  -- on the server's TIME
    now = nil
  elseif now ~= now or now == math.huge or now == -math.huge then
    return fail('bad clock reading')
  end
  floor_t, floor_c = '', ''
else
  mode, arg_interval, arg_limit, arg_spacing, arg_clock = ARGV[1], ARGV[2], ARGV[3], ARGV[4], ARGV[5]
  floor_t, floor_c = ARGV[6], ARGV[7]
  if mode ~= 'check' and mode ~= 'peek' and mode ~= 'penalize' then return fail('bad arguments') end
end

if now then
  -- a packed check's own reading
elseif arg_clock == '' then
  local t = redis.call('TIME')
  now = t[1] + t[2] / 1000000  -- decimal integers, read as tonumber() reads them
else
  now = number_value(arg_clock or '')
  if not now then return fail('bad clock reading') end
end

local last, count, hist = 0, 0, nil  -- no history unless the state has one
local stored, from_legacy = redis.call('GET', KEYS[1]), false
if not stored and KEYS[2] then stored, from_legacy = redis.call('GET', KEYS[2]), true end
-- The state's fields, and where its history starts in `stored` when it has one (kept in place:
-- a Lua string costs the server a pass over every byte of it).
local t, c, rest
if stored then
  -- Most states have no history: the two fields alone (at most 41 bytes) first, by one
  -- pattern that checks both as number_value() and count_value() do. Else (or when that
  -- pattern fails, to find out why) "<last> <count> <history>" is split at its first two spaces
  -- by plain finds: a pattern would step through a long history byte by byte.
  if #stored <= 64 then
    t, c = string.match(stored, '^([%-+]?%d+%.?%d*[eE]?[%-+]?%d*) (%d+)$')
    if t then
      last, count = tonumber(t), c * 1
      if last == nil or last ~= last or last == math.huge or last == -math.huge then last = nil end
      if count > MAX_COUNT then count = nil end
    end
  end
  -- A state with a history, as this script writes it: both fields by one anchored pattern,
  -- which stops at the history (decimals that read as numbers as they stand).
  if not t then
    t, c, rest = string.match(stored, '^(%-?%d+%.?%d*) (%d+) ()')
    if t and rest <= #stored then
      last, count = t * 1, c * 1
      if last == math.huge or last == -math.huge then last = nil end
      if count > MAX_COUNT then count = nil end
    else
      t, c, rest = nil, nil, nil
    end
  end
  if not t then
    local first_space = string.find(stored, ' ', 1, true)
    if first_space then
      local second_space = string.find(stored, ' ', first_space + 1, true)
      t, c = string.sub(stored, 1, first_space - 1), string.sub(stored, first_space + 1, (second_space or 0) - 1)
      if second_space then rest = second_space + 1 end
      if not string.find(t, '^%S+$') or not string.find(c, '^%S+$') or rest == #stored + 1 then t = nil end
    end
    if t then last, count = number_value(t), count_value(c) end
  end
  -- A history is read (and a state with one judged) after the shortcut below.
  if not rest and (not t or not last or not count) then return fail('unreadable state') end
end

-- A packed check (a visit of cost 1, no floor, no windows) on a state without history: the two rules alone, as the general path below would decide them, without its work
-- (most checks are of such sites). It runs before any other function or table is made: the
-- chunk runs whole on every call, and each closure costs the server as much as a rule.
-- Formatting numbers and building the reply are much of what such a check costs: each text is
-- made once, counts and expiry as integers, and the reply is one text of the texts written,
-- "<verdict> <last> <count> <now>".
if packed and not rest then
  local interval, limit, spacing = interval_n, limit_n, spacing_n
  local count_rule = interval ~= 0 and limit ~= 0
  local elapsed = now - last
  local verdict, new_count, stored_count = 0, count, count
  if spacing ~= 0 and elapsed < spacing then
    verdict = 1
  elseif count_rule then
    if elapsed > interval then new_count = 0 end
    if new_count >= limit then verdict = 2 else new_count = new_count + 1 end
  end
  local now_text = string.format('%.17g', now)
  local last_text = now_text
  if mode == 'check' and verdict == 0 then
    last, count = now, new_count
  else
    last_text = string.format('%.17g', last)
  end
  -- Counts stay below 2^53 and the expiry within the cap: '%d' prints them as '%.0f' does. A
  -- count left as stored keeps its text when that is how '%d' prints it (exact, and without a
  -- leading zero).
  local count_text = c
  if count ~= stored_count or not c or #c > 15 or (#c > 1 and string.byte(c) == 48) then
    count_text = string.format('%d', count)
  end
  if mode == 'check' and verdict == 0 then
    local window = spacing
    if count_rule and interval > window then window = interval end
    local ms = (last + window - now) * 1000 + TTL_MARGIN_MS
    if ms ~= ms or ms > TTL_CAP_MS then ms = TTL_CAP_MS end
    if ms < TTL_MARGIN_MS then ms = TTL_MARGIN_MS end
    redis.call('SET', KEYS[1], last_text .. ' ' .. count_text, 'PX', string.format('%d', math.floor(ms)))
    return '0 ' .. last_text .. ' ' .. count_text .. ' ' .. now_text
  end
  local v = '0 '
  if verdict == 1 then v = '1 ' elseif verdict == 2 then v = '2 ' end
  return v .. last_text .. ' ' .. count_text .. ' ' .. now_text
end

-- The first visit in [lo, hi) of the binary log at `start` in `blob` (records of R bytes,
-- the time first) that a window of `length` seconds counts at reading r, or hi. Visits mostly
-- come at a steady pace: the first one counted is looked for first where the pace between the
-- ends puts it, then bracketed in doubling steps from there, then bisected. first_t and last_t,
-- when given, are the times of visits lo and hi - 1.
local function find_first(blob, start, R, length, r, lo, hi, first_t, last_t)
  local unpack_one, floor = struct.unpack, math.floor
  if hi - lo > 4 then
    first_t = first_t or unpack_one('<d', blob, start + (lo - 1) * R)
    if r - first_t < length then return lo end
    last_t = last_t or unpack_one('<d', blob, start + (hi - 2) * R)
    if not (r - last_t < length) then return hi end
    lo, hi = lo + 1, hi - 1  -- from here on the answer is in [lo, hi], and hi is counted
    local guess = lo + floor((r - length - first_t) / (last_t - first_t) * (hi - lo + 1))
    if not (guess >= lo) then guess = lo elseif guess > hi then guess = hi end
    local step = 1
    if r - unpack_one('<d', blob, start + (guess - 1) * R) < length then
      hi = guess
      while hi - step >= lo do
        local probe = hi - step
        if not (r - unpack_one('<d', blob, start + (probe - 1) * R) < length) then
          lo = probe + 1
          break
        end
        hi, step = probe, step * 2
      end
    else
      lo = guess + 1
      while lo + step - 1 < hi do
        local probe = lo + step - 1
        if r - unpack_one('<d', blob, start + (probe - 1) * R) < length then
          hi = probe
          break
        end
        lo, step = probe + 1, step * 2
      end
    end
  end
  while lo < hi do
    local mid = floor((lo + hi) / 2)
    if r - unpack_one('<d', blob, start + (mid - 1) * R) < length then hi = mid else lo = mid + 1 end
  end
  return lo
end

-- The windowed check of most sites, on locals alone: a packed check or peek, a binary log of
-- the visit's kind alone with no pause, and no sweep due. It decides, writes and replies as the
-- common path below does, and returns nothing where anything is otherwise (the paths below then
-- start from the beginning: nothing has been written). Each function and table the general
-- paths make costs every call that makes them.
if windowed and rest and not from_legacy and t and last and count and count < 1e15
    and string.byte(stored, rest) == 35 then
  local interval, limit, spacing, cost, n_windows = interval_n, limit_n, spacing_n, cost_n, n_windows_n
  local kind = ARGV[2]
  -- The header: no pause (until and events 0), one kind, that of the visit.
  local b, start, n
  if kind and string.find(kind, '^[0-9a-f]+$') and #stored - rest + 1 >= 27 then
    local u, p_since, e, rlen, pos = struct.unpack('<dddB', stored, rest + 1)
    b = pos + rlen  -- the count of kinds
    local kinds, kind_len = string.byte(stored, b, b + 1)
    if u == 0 and e == 0 and p_since == p_since and p_since ~= math.huge and p_since ~= -math.huge
        and kinds == 1 and kind_len == #kind and string.sub(stored, b + 2, b + 1 + #kind) == kind then
      b = b + 2 + #kind  -- the kind's total before the first visit
      start = b + 4
      n = (#stored - start + 1) / 12
      if not (n >= 0 and n % 1 == 0) then n = nil end
    end
  end
  if n then
    local elapsed = now - last
    local verdict, new_count, stored_count = 0, count, count
    if spacing ~= 0 and elapsed < spacing then
      verdict = 1
    elseif interval ~= 0 and limit ~= 0 then
      if elapsed > interval then new_count = 0 end
      if new_count + cost > limit then verdict = 2 else new_count = new_count + cost end
    end
    -- Every window at once: checked, summed for the sweep, the longest of the visit's kind kept
    -- with its first visit at `now` (where the front's search starts), the longest of all for
    -- the expiry. The newest visit's time and total, and the oldest one's time, are read once
    -- for all of them.
    local last_t, total_n
    if n > 0 then
      last_t, total_n = struct.unpack('<dI4', stored, start + (n - 1) * 12)
    else
      total_n = struct.unpack('<I4', stored, b)
    end
    local first_t = n > 4 and struct.unpack('<d', stored, start) or nil
    local counts, widest, longest, hint = 0, 0, nil, nil
    local packed_windows = ARGV[1]
    for i = 1, n_windows do
      local w_s, w_c, code = struct.unpack('<ddB', packed_windows, 33 + 17 * i)
      if not (w_s >= 1 and w_s < 1e15 and w_s % 1 == 0 and w_c >= 1 and w_c < 1e15
          and w_c % 1 == 0) or (code >= 2 and not ARGV[code + 1]) then
        n = nil
        break
      end
      counts = counts + w_c
      if w_s > widest then widest = w_s end
      if verdict == 0 and (code <= 1 or ARGV[code + 1] == kind) then
        local lo = find_first(stored, start, 12, w_s, now, 1, n + 1, first_t, last_t)
        local used = 0
        if lo <= n then
          local before = struct.unpack('<I4', stored, lo > 1 and start + (lo - 2) * 12 + 8 or b)
          used = total_n - before
        end
        if used + cost > w_c then verdict = 4 end
        if not longest or w_s > longest then longest, hint = w_s, lo end
      end
    end
    if n and (verdict ~= 0 or mode == 'peek' or longest) then
      local form, rec = false, ''
      if verdict == 0 and mode == 'check' then
        if n > 0 and last_t > now then n = nil end
        local total_new = total_n + cost
        if total_new > 2147483648 then n = nil end
        local sweep_at = math.min(math.max(2 * counts, 32), 10000)
        if n then
          rec = struct.pack('<dI4', now, total_new)
          local stored_n = n
          n = n + 1
          -- Visits leave only from before the longest window's first at `now` (each one's
          -- total grows by its cost), so while those are too few for a cut there is nothing
          -- to search.
          local first = 1
          if hint - 1 >= 32 or (hint - 1) * 4 >= n then
            -- The first visit the longest window still counts at a reading 60 s old (checks
            -- judged late), searched backwards from its first at `now`.
            local r = now - 60
            local hi, step, from = hint, 1, nil
            while hi > 1 do
              local probe = math.max(hi - step, 1)
              if not (r - struct.unpack('<d', stored, start + (probe - 1) * 12) < longest) then
                from = find_first(stored, start, 12, longest, r, probe + 1, hi)
                break
              end
              hi, step = probe, step * 2
            end
            from = from or hi
            local function total(i)
              if i > stored_n then return total_new end
              return (struct.unpack('<I4', stored, start + (i - 1) * 12 + 8))
            end
            first = n + 1
            if from <= n then
              local before = from > 1 and total(from - 1) or struct.unpack('<I4', stored, b)
              if total(from) > before then
                first = from
              elseif total(n) > before then
                local lo, hi2 = from, n
                while lo < hi2 do
                  local mid = math.floor((lo + hi2) / 2)
                  if total(mid) > before then hi2 = mid else lo = mid + 1 end
                end
                first = lo
              end
            end
          end
          local gone = first - 1
          if gone > 0 and (gone >= 32 or gone * 4 >= n) then
            n = n - gone
            local cut = start + gone * 12
            form = string.sub(stored, rest, b - 1) .. string.sub(stored, cut - 4, cut - 1)
              .. string.sub(stored, cut) .. rec
            rec = ''
            if n == 0 then form = '' end
          end
          if n > sweep_at then n = nil end
        end
      end
      if n then
        -- '%.17g' costs the server several times what '%d' does, which prints a positive
        -- integer below 10^15 the same.
        local now_text
        if now % 1 == 0 and now > 0 and now < 1e15 then
          now_text = string.format('%d', now)
        else
          now_text = string.format('%.17g', now)
        end
        local last_text = now_text
        if mode == 'check' and verdict == 0 then
          last, count = now, new_count
        elseif last % 1 == 0 and last > 0 and last < 1e15 then
          last_text = string.format('%d', last)
        else
          last_text = string.format('%.17g', last)
        end
        -- A count left as stored keeps its text when that is how it is printed.
        local count_text = c
        if count ~= stored_count or #c > 15 or (#c > 1 and string.byte(c) == 48) then
          count_text = string.format('%d', count)
        end
        if mode == 'check' and verdict == 0 then
          local window = spacing
          if interval ~= 0 and limit ~= 0 and interval > window then window = interval end
          if widest > window then window = widest end
          local ms = math.max((last + window - now) * 1000, 0) + TTL_MARGIN_MS
          if ms ~= ms or ms > TTL_CAP_MS then ms = TTL_CAP_MS end
          if ms < TTL_MARGIN_MS then ms = TTL_MARGIN_MS end
          ms = string.format('%d', math.floor(ms))
          -- The common path's write, inline: a function shared with it would be made on every
          -- call, and cost this path as much as a rule.
          local fields = last_text .. ' ' .. count_text
          if form ~= false then
            if form ~= '' then fields = fields .. ' ' .. form end
            redis.call('SET', KEYS[1], fields, 'PX', ms)
          elseif #fields == rest - 2 and #stored - rest >= IN_PLACE_BYTES then
            redis.call('SETRANGE', KEYS[1], 0, fields)
            redis.call('APPEND', KEYS[1], rec)
            redis.call('PEXPIRE', KEYS[1], ms)
          else
            stored = fields .. ' ' .. string.sub(stored, rest) .. rec
            rec = ''
            redis.call('SET', KEYS[1], stored, 'PX', ms)
          end
        end
        if form ~= false then return {verdict, last_text, count_text, now_text, form} end
        return {verdict, last_text, count_text, now_text, stored, rec}
      end
    end
  end
end

-- Defined after the shortcut, which needs none of them.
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

-- A limit of at most 15 characters as a number, exact as a double, else nil (a longer one is
-- read by tonumber() where an approximation will do).
local function exact(limit)
  if limit == '0' then return 0 end
  if #limit <= 15 then return limit * 1 end
  return nil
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

-- A check's floor state (ARGV[6], ARGV[7]) merged into the stored last visit and count: the
-- later last visit, and the larger count unless the earlier side's run was over by then.
-- Gives the merged pair and whether it changed; nil for a floor that is not a state.
local function merge_floor(count_rule, interval)
  if mode ~= 'check' or (floor_t == '' and floor_c == '') then return last, count, false end
  local floor_last, floor_count = number_value(floor_t or ''), count_value(floor_c or '')
  if not floor_last or not floor_count then return nil end
  local later_last, later_count, earlier_last, earlier_count = last, count, floor_last, floor_count
  if floor_last > last then
    later_last, later_count, earlier_last, earlier_count = floor_last, floor_count, last, count
  end
  local merged_count = later_count
  if count_rule and not greater_than(later_last - earlier_last, interval) then
    merged_count = math.max(later_count, earlier_count)
  end
  return later_last, merged_count, later_last ~= last or merged_count ~= count
end


local MAX_LOGGED = 10000
local TRIM_BATCH = 32
-- kLateReadingSeconds: visits stay this long past their windows, for checks judged late
local LATE_READING_S = 60
local EVENT_MEMORY_S = 366 * 24 * 3600

-- The history from `at` on in `text`: {p_until, p_since, p_events, p_reason, visits = {{t, c,
-- kind}...}}.
local b_open
local function parse_history(text, at)
  local h = {p_until = 0, p_since = 0, p_events = 0, p_reason = '-', visits = {}}
  if text == nil or at > #text then return h end
  if string.byte(text, at) == 35 then  -- '#'
    -- The binary form: its pause, and the log left where it is (h.b) until a path reads it.
    local o = b_open(text, at)
    if not o then return nil end
    h.p_until, h.p_since, h.p_events, h.b = o.p_until, o.p_since, o.p_events, o
    return h
  end
  if at > 1 then text = string.sub(text, at) end
  local f = {}
  for field in string.gmatch(text, '%S+') do f[#f + 1] = field end
  local i = 1
  if f[1] == 'P' then
    h.p_until, h.p_since = number_value(f[2] or ''), number_value(f[3] or '')
    h.p_events, h.p_reason = count_value(f[4] or ''), f[5]
    if not h.p_until or not h.p_since or not h.p_events or not h.p_reason then return nil end
    i = 6
  end
  while i <= #f do
    local t, c, k = number_value(f[i + 1] or ''), count_value(f[i + 2] or ''), f[i + 3]
    if f[i] ~= 'V' or not t or not c or c < 1 or not k then return nil end
    h.visits[#h.visits + 1] = {t, c, k}
    i = i + 4
  end
  return h
end

-- The binary history (rate_history_codec_internal.h): '#', the pause's until, since and events
-- (doubles), its reason (length byte, bytes), the kinds the log names (count byte, then per
-- kind a length byte and its hex, '' for none), each kind's running total of costs before the
-- first visit (uint32), then one record per visit, oldest first, of R = 8 + 4k bytes: time
-- (double) and each kind's running total up to this visit; a visit's kind is the one whose
-- total grew, by its cost. Fixed records and running totals let a check find a window's first
-- visit by bisection and its costs by two reads, and append a visit or drop the front by
-- cutting the string, without reading the log: that is the common path below.
local MAX_KINDS = 8
local TOTAL_MAX = 2147483648

-- The header of the binary history from `at` on in `b` (positions in `b`), or nil when it is
-- not one.
function b_open(b, at)
  if #b - at + 1 < 27 or string.byte(b, at) ~= 35 then return nil end
  local u, s, e, rlen, pos = struct.unpack('<dddB', b, at + 1)
  if u ~= u or s ~= s or u == math.huge or u == -math.huge or s == math.huge or s == -math.huge
      or e < 0 or e > MAX_COUNT or e ~= math.floor(e) or pos + rlen > #b then
    return nil
  end
  local reason = string.sub(b, pos, pos + rlen - 1)
  local k
  k, pos = struct.unpack('B', b, pos + rlen)
  local kinds, kind_at = {}, {}
  for j = 0, k - 1 do
    if pos > #b then return nil end
    local m
    m, pos = struct.unpack('B', b, pos)
    local kh = string.sub(b, pos, pos + m - 1)
    if #kh ~= m then return nil end
    pos = pos + m
    kinds[j] = kh
    if kind_at[kh] == nil then kind_at[kh] = j end
  end
  local R = 8 + 4 * k
  local start = pos + 4 * k
  if start > #b + 1 or (#b - start + 1) % R ~= 0 then return nil end
  return {p_until = u, p_since = s, p_events = e, reason = reason, kinds = kinds, kind_at = kind_at,
          k = k, R = R, at = at, base_at = pos, start = start, n = (#b - start + 1) / R, blob = b}
end

local function b_time(o, i) return (struct.unpack('<d', o.blob, o.start + (i - 1) * o.R)) end
local function b_total(o, i, j) return (struct.unpack('<I4', o.blob, o.start + (i - 1) * o.R + 8 + 4 * j)) end
-- Kind j's running total before visit i.
local function b_total_before(o, i, j)
  if i > 1 then return b_total(o, i - 1, j) end
  return (struct.unpack('<I4', o.blob, o.base_at + 4 * j))
end
-- The first visit in [lo, hi) whose time passes `pred` (false, then true along the log), or hi.
local function b_first(o, lo, hi, pred)
  while lo < hi do
    local mid = math.floor((lo + hi) / 2)
    if pred(b_time(o, mid)) then hi = mid else lo = mid + 1 end
  end
  return lo
end

if rest then
  hist = parse_history(stored, rest)
  if not t or not last or not count or not hist then return fail('unreadable state') end
end
hist = hist or parse_history(nil, 1)

-- A two-rule check's short form (ARGV[1..7]) read as the full one: a visit of cost 1, no floor
-- history, no windows (the kind matters to windows alone).
local args = ARGV
if packed then
  arg_interval, arg_limit, arg_spacing = integer_text(interval_n), integer_text(limit_n), integer_text(spacing_n)
end
if packed or (#ARGV == 7 and mode ~= 'penalize') then
  args = {mode, arg_interval, arg_limit, arg_spacing, arg_clock, floor_t, floor_c, DEFAULT_KIND, '1', '', '0'}
elseif windowed then
  -- A packed windowed check the lean path did not take, read as the full form; kind code 0 is
  -- every kind, 1 the visit's, k >= 2 the kind in ARGV[k + 1].
  local kind = ARGV[2] or ''
  args = {mode, integer_text(interval_n), integer_text(limit_n), integer_text(spacing_n), '', '', '',
          kind, integer_text(cost_n), '', integer_text(n_windows_n)}
  for i = 1, n_windows_n do
    local w_s, w_c, code = struct.unpack('<ddB', ARGV[1], 33 + 17 * i)
    local w_k = '-'
    if code == 1 then w_k = kind elseif code >= 2 then w_k = ARGV[code + 1] end
    if not (w_s >= 1 and w_s < 1e15 and w_s % 1 == 0 and w_c >= 1 and w_c < 1e15
        and w_c % 1 == 0) or not w_k then
      return fail('bad windows')
    end
    args[9 + 3 * i], args[10 + 3 * i], args[11 + 3 * i] = integer_text(w_s), integer_text(w_c), w_k
  end
end

-- Keeps the key while it can change an answer: `ms` from now, or longer if it already lives longer.
local function keep_for(ms)
  if ms ~= ms or ms > TTL_CAP_MS then ms = TTL_CAP_MS end
  if ms < TTL_MARGIN_MS then ms = TTL_MARGIN_MS end
  return integer_text(math.floor(ms))
end

local function pause_ms()
  if hist.p_until == 0 and hist.p_events == 0 then return 0 end
  return (hist.p_until + EVENT_MEMORY_S - now) * 1000
end

-- How long a state whose last visit is `visit` is kept, as PX text.
local function write_ms(visit, window_s)
  return keep_for(math.max((visit + window_s - now) * 1000, pause_ms()) + TTL_MARGIN_MS)
end

-- What reads or writes the whole log (the penalty and the general path), made only when one of
-- them runs: each function a chunk makes costs every call that makes it.
local history_form, read_all
local function whole_log_functions()
  local function history_text(h)
    local parts = {}
    if h.p_until ~= 0 or h.p_events ~= 0 then
      parts[1] = 'P ' .. string.format('%.17g', h.p_until) .. ' ' .. string.format('%.17g', h.p_since)
        .. ' ' .. integer_text(h.p_events) .. ' ' .. h.p_reason
    end
    for _, v in ipairs(h.visits) do
      parts[#parts + 1] = 'V ' .. string.format('%.17g', v[1]) .. ' ' .. integer_text(v[2]) .. ' ' .. v[3]
    end
    return table.concat(parts, ' ')
  end
  local function hex_bytes(h)
    if h == '-' then return '' end
    return (string.gsub(h, '..', function(x) return string.char(tonumber(x, 16)) end))
  end
  local function bytes_hex(b)
    if b == '' then return '-' end
    return (string.gsub(b, '.', function(c) return string.format('%02x', string.byte(c)) end))
  end
  -- The whole log as tables (the general path's form, kinds and reason in hex).
  local function b_tables(o)
    local h = {p_until = o.p_until, p_since = o.p_since, p_events = o.p_events,
               p_reason = bytes_hex(o.reason), visits = {}}
    local names = {}
    for j = 0, o.k - 1 do names[j] = o.kinds[j] == '' and '-' or o.kinds[j] end
    local row = '<' .. string.rep('I4', o.k)
    local before = {struct.unpack(row, o.blob, o.base_at)}
    local last_t = -math.huge
    for i = 1, o.n do
      local at = o.start + (i - 1) * o.R
      local t = struct.unpack('<d', o.blob, at)
      local totals = {struct.unpack(row, o.blob, at + 8)}
      if t ~= t or t == math.huge or t == -math.huge or t < last_t then return nil end
      local kj, c = nil, 0
      for j = 1, o.k do
        if totals[j] ~= before[j] then
          if kj or totals[j] < before[j] then return nil end
          kj, c = j - 1, totals[j] - before[j]
        end
      end
      if not kj then return nil end
      last_t, before = t, totals
      h.visits[i] = {t, c, names[kj]}
    end
    return h
  end
  -- The binary form of a history in tables; '' for an empty one, nil for one of more kinds or
  -- larger totals than the form keeps (the text form then stands in, read on the general path
  -- alone).
  local function b_encode(h)
    if h.p_until == 0 and h.p_events == 0 and #h.visits == 0 then return '' end
    local kinds, kind_at = {}, {}
    for _, v in ipairs(h.visits) do
      if kind_at[v[3]] == nil then
        kinds[#kinds + 1] = v[3]
        kind_at[v[3]] = #kinds - 1
      end
    end
    if #kinds > MAX_KINDS then return nil end
    local reason = hex_bytes(h.p_reason)
    local parts = {'#', struct.pack('<dddB', h.p_until, h.p_since, h.p_events, #reason), reason,
                   struct.pack('B', #kinds)}
    for _, kh in ipairs(kinds) do
      if kh == '-' then kh = '' end
      parts[#parts + 1] = struct.pack('B', #kh) .. kh
    end
    local totals = {}
    for j = 1, #kinds do totals[j] = 0 end
    parts[#parts + 1] = string.rep(struct.pack('<I4', 0), #kinds)
    local fmt = '<d' .. string.rep('I4', #kinds)
    for _, v in ipairs(h.visits) do
      local j = kind_at[v[3]] + 1
      totals[j] = totals[j] + v[2]
      if totals[j] > TOTAL_MAX then return nil end
      parts[#parts + 1] = struct.pack(fmt, v[1], unpack(totals))
    end
    return table.concat(parts)
  end
  function history_form(h)
    return b_encode(h) or history_text(h)
  end
  -- The log as tables, for the paths that read all of it.
  function read_all()
    if not hist.b then return true end
    local h = b_tables(hist.b)
    if not h then return false end
    hist = h
    return true
  end
end

if mode == 'penalize' then
  whole_log_functions()
  if #args ~= 10 then return fail('bad arguments') end
  local asked, reason = number_value(args[6]), args[7]
  local first, factor, max_s = number_value(args[8]), number_value(args[9]), number_value(args[10])
  if not asked or not first or not factor or not max_s or not string.find(reason, '^[-0-9a-f]+$') then
    return fail('bad arguments')
  end
  if not read_all() then return fail('unreadable state') end
  local in_force = hist.p_until ~= 0 and now < hist.p_until
  local paused, extended, new_event = 0, 0, 0
  if not (asked > now) then
    if in_force then paused = 1 end
  elseif in_force then
    paused = 1
    if asked > hist.p_until then
      hist.p_until, extended = asked, 1
      if reason ~= '-' then hist.p_reason = reason end
    end
  else
    local events = hist.p_events + 1
    if hist.p_until ~= 0 and now - hist.p_until > max_s then events = 1 end
    local length = 0
    if first > 0 then
      length = first
      local i = 1
      while i < events and length < max_s do
        length = length * math.max(factor, 1)
        i = i + 1
      end
      length = math.min(length, max_s)
    end
    hist.p_until, hist.p_since, hist.p_events, hist.p_reason = math.max(asked, now + length), now, events, reason
    paused, extended, new_event = 1, 1, 1
  end
  if extended == 1 then
    local ttl = redis.call('PTTL', KEYS[1])
    local value = string.format('%.17g', last) .. ' ' .. integer_text(count) .. ' ' .. history_form(hist)
    local ms = pause_ms() + TTL_MARGIN_MS
    if ttl > ms then ms = ttl end
    redis.call('SET', KEYS[1], value, 'PX', keep_for(ms))
  end
  local until_text = '0'
  if paused == 1 then until_text = string.format('%.17g', hist.p_until) end
  return {paused, extended, new_event, until_text, string.format('%.17g', now)}
end

if #args < 11 then return fail('bad arguments') end
local interval, limit, spacing = int64_text(args[2]), int64_text(args[3]), int64_text(args[4])
if not interval or not limit or not spacing then return fail('bad limits') end
local kind, cost = args[8], count_value(args[9])
if not cost or cost < 1 or not string.find(kind, '^[0-9a-f]+$') then return fail('bad visit') end
-- Per window: {length as int64 text, count, kind (hex, '-' for every kind), length as a number
-- when a double holds it exactly (then e < L is floor(e) < L, which less_than() decides)}.
local windows = {}
local n_windows = count_value(args[11])
if not n_windows or #args ~= 11 + 3 * n_windows then return fail('bad windows') end
local counts = 0
for i = 1, n_windows do
  local w_s, w_c, w_k = args[9 + 3 * i], count_value(args[10 + 3 * i]), args[11 + 3 * i]
  local exact = nil
  -- Most lengths are positive decimals of a few digits, which one pattern tells apart.
  if #w_s <= 15 and string.find(w_s, '^[1-9]%d*$') then
    exact = w_s * 1
  else
    w_s = int64_text(w_s)
    if not w_s or string.sub(w_s, 1, 1) == '-' or w_s == '0' then return fail('bad windows') end
    if #w_s <= 15 then exact = tonumber(w_s) end
  end
  if not w_c or w_c < 1 then return fail('bad windows') end
  windows[i] = {w_s, w_c, w_k, exact}
  counts = counts + w_c
end
local sweep_at = math.min(math.max(2 * counts, TRIM_BATCH), MAX_LOGGED)

local count_rule = interval ~= '0' and limit ~= '0'

local merged_last, merged_count, merged = merge_floor(count_rule, interval)
if not merged_last then return fail('bad floor state') end
last, count = merged_last, merged_count

local function applies(w, k) return w[3] == '-' or w[3] == k end
-- Whether window w counts a visit at time t, judged at the clock reading r.
local function counts_at(w, r, t)
  if w[4] then return r - t < w[4] end
  return less_than(r - t, w[1])
end

-- The first visit in [lo, hi) that window w counts at reading r, or hi (find_first() for the
-- lengths a double holds, which most are).
local function window_first(o, w, r, lo, hi)
  if not w[4] then return b_first(o, lo, hi, function(t) return counts_at(w, r, t) end) end
  return find_first(o.blob, o.start, o.R, w[4], r, lo, hi)
end

-- The same when every visit from `hint` on is counted: searched backwards from there in
-- doubling steps, since the answer is near (a reading a little earlier than the one that
-- gave `hint`).
local function window_first_below(o, w, r, hint)
  local hi, step = hint, 1
  while hi > 1 do
    local probe = math.max(hi - step, 1)
    if not counts_at(w, r, b_time(o, probe)) then return window_first(o, w, r, probe + 1, hi) end
    hi, step = probe, step * 2
  end
  return hi
end

-- The pause and the two rules, the same on both paths: 0 when they allow, and the run's count
-- after the visit.
local function first_rules()
  local elapsed = now - last
  local new_count = count
  if hist.p_until ~= 0 and now < hist.p_until then return 3, count end
  if spacing ~= '0' and less_than(elapsed, spacing) then return 1, count end
  if count_rule then
    if greater_than(elapsed, interval) then new_count = 0 end
    if compare(integer_text(new_count + cost), limit) > 0 then return 2, count end
    new_count = new_count + cost
  end
  return 0, new_count
end

-- How long a state stays able to change an answer: until the spacing has passed, the run
-- has ended and every window has let its visits go. After that a missing key answers exactly
-- as the state would. The margin covers the strict boundary of the run and the expiry's
-- millisecond error; the cap bounds limits of decades (and INT64_MAX).
local function window_s()
  local window = 0
  if string.sub(spacing, 1, 1) ~= '-' then window = exact(spacing) or tonumber(spacing) end
  if count_rule and string.sub(interval, 1, 1) ~= '-' then
    window = math.max(window, exact(interval) or tonumber(interval))
  end
  for _, w in ipairs(windows) do window = math.max(window, w[4] or tonumber(w[1])) end
  return window
end

-- The common path, on a binary log with no floor history: each window's visits by bisection and
-- their costs from the running totals; an allowed visit appended after the newest and the front
-- that no window counts any more cut off, as trim_log() in rate_rules.cpp does. Gives verdict
-- and the binary form after the check, or nil where the general path must read the whole log:
-- a visit earlier than the newest, a kind the log does not name yet, running totals grown large,
-- or a log that has reached its sweep.
local function common_path(o)
  local verdict, new_count = first_rules()
  if verdict ~= 0 then return verdict, new_count, false, '' end
  local logged = false
  -- Each window's first visit at `now`, where the front's search starts.
  local first_now = {}
  for _, w in ipairs(windows) do
    if applies(w, kind) then
      logged = true
      local lo = window_first(o, w, now, 1, o.n + 1)
      first_now[w] = lo
      local used = 0
      if lo <= o.n then
        for j = 0, o.k - 1 do
          if applies(w, o.kinds[j]) then used = used + b_total(o, o.n, j) - b_total_before(o, lo, j) end
        end
      end
      if used + cost > w[2] then return 4, count, false, '' end
    end
  end
  if mode ~= 'check' then return 0, new_count, false, '' end
  -- The log after the visit: the stored records, then the new one (record n when `logged`) with
  -- the running totals `totals`, which is not made into a string with them unless the front is cut.
  local n, rec, totals = o.n, '', nil
  if logged then
    local kj = o.kind_at[kind]
    if kj == nil or (n > 0 and b_time(o, n) > now) then return nil end
    totals = {}
    for j = 0, o.k - 1 do
      local t = b_total_before(o, n + 1, j)
      if j == kj then t = t + cost end
      if t > TOTAL_MAX then return nil end
      totals[j + 1] = t
    end
    rec = struct.pack('<d' .. string.rep('I4', o.k), now, unpack(totals))
    n = n + 1
  end
  local function total(i, j)
    if i > o.n then return totals[j + 1] end
    return b_total(o, i, j)
  end
  if n > 0 then
    -- The first visit a window of its kind still counts for a reading LATE_READING_S old: per
    -- kind, the first visit from where its longest window begins whose kind's total grows there.
    -- Every window counts the new visit at that reading, so the searches read the stored records
    -- alone: none found there is the new visit.
    local oldest_reading = now - LATE_READING_S
    local first = n + 1
    for j = 0, o.k - 1 do
      -- A longer window counts every visit a shorter one does: of the lengths a double holds
      -- exactly, only the longest is searched.
      local from, longest = n + 1, nil
      for _, w in ipairs(windows) do
        if applies(w, o.kinds[j]) then
          if w[4] == nil then
            from = math.min(from, window_first(o, w, oldest_reading, 1, o.n + 1))
          elseif longest == nil or w[4] > longest[4] then
            longest = w
          end
        end
      end
      if longest then
        local hint = first_now[longest]
        if hint then
          from = math.min(from, window_first_below(o, longest, oldest_reading, hint))
        else
          from = math.min(from, window_first(o, longest, oldest_reading, 1, o.n + 1))
        end
      end
      if from <= n and from < first then
        local before = b_total_before(o, from, j)
        if total(from, j) > before then
          first = from  -- a visit of this kind
        else
          if total(n, j) > before then
            local lo, hi = from, n
            while lo < hi do
              local mid = math.floor((lo + hi) / 2)
              if total(mid, j) > before then hi = mid else lo = mid + 1 end
            end
            if lo < first then first = lo end
          end
        end
      end
    end
    local gone = first - 1
    if gone > 0 and (gone >= TRIM_BATCH or gone * 4 >= n) then
      n = n - gone
      if n > sweep_at then return nil end
      if n == 0 and hist.p_until == 0 and hist.p_events == 0 then return 0, new_count, '', '' end
      -- The totals before the first visit kept are the last one cut's (a new visit is kept).
      local cut = o.start + gone * o.R
      return 0, new_count, string.sub(o.blob, o.at, o.base_at - 1)
        .. string.sub(o.blob, cut - 4 * o.k, cut - 1) .. string.sub(o.blob, cut) .. rec, ''
    end
    if n > sweep_at then return nil end
  end
  return 0, new_count, false, rec
end

-- The common path's answer: verdict, the run's count after the visit, and the history after it:
-- `form` the whole of it, or false for the stored one followed by `rec`, which a write appends in
-- place without making the state's text again.
local verdict, new_count, form, rec
if hist.b and not (mode == 'check' and args[10] ~= '') then
  verdict, new_count, form, rec = common_path(hist.b)
end

if verdict == nil then
  -- The general path: the whole log as tables.
  whole_log_functions()
  if not read_all() then return fail('unreadable state') end
  -- The floor's pause when it ends later, the larger event count, every logged visit once.
  if mode == 'check' and args[10] ~= '' then
    local floor = parse_history(args[10], 1)
    if not floor or floor.b then return fail('bad floor history') end
    if floor.p_until > hist.p_until then
      hist.p_until, hist.p_since, hist.p_reason = floor.p_until, floor.p_since, floor.p_reason
      merged = true
    end
    if floor.p_events > hist.p_events then hist.p_events, merged = floor.p_events, true end
    for _, v in ipairs(floor.visits) do
      local seen = false
      for _, w in ipairs(hist.visits) do
        if w[1] == v[1] and w[2] == v[2] and w[3] == v[3] then seen = true break end
      end
      if not seen then
        -- after every visit no later than it: the order a stable sort by time gives
        local at = #hist.visits + 1
        while at > 1 and hist.visits[at - 1][1] > v[1] do at = at - 1 end
        table.insert(hist.visits, at, v)
        merged = true
      end
    end
  end

  local logged = false
  verdict, new_count = first_rules()
  if verdict == 0 then
    for _, w in ipairs(windows) do
      if applies(w, kind) then
        logged = true
        -- The log is in the order of the visits' times: newest first, until one is outside.
        local used = 0
        for j = #hist.visits, 1, -1 do
          local v = hist.visits[j]
          if not counts_at(w, now, v[1]) then break end
          if applies(w, v[3]) then used = used + v[2] end
        end
        if used + cost > w[2] then
          verdict = 4
          break
        end
      end
    end
  end

  if mode == 'check' and verdict == 0 then
    if logged then
      local at = #hist.visits + 1
      while at > 1 and hist.visits[at - 1][1] > now do at = at - 1 end
      table.insert(hist.visits, at, {now, cost, kind})
    end
    -- As trim_log() in rate_rules.cpp: the front while no window counts it, and a sweep of
    -- the whole log only when it would pass MAX_LOGGED.
    local oldest_reading = now - LATE_READING_S
    local function counted(v)
      for _, w in ipairs(windows) do
        if applies(w, v[3]) and counts_at(w, oldest_reading, v[1]) then return true end
      end
      return false
    end
    local first = 1
    while first <= #hist.visits and not counted(hist.visits[first]) do first = first + 1 end
    if first > 1 and (first - 1 >= TRIM_BATCH or (first - 1) * 4 >= #hist.visits) then
      local rest = {}
      for j = first, #hist.visits do rest[#rest + 1] = hist.visits[j] end
      hist.visits = rest
    end
    if #hist.visits > sweep_at then
      local kept = {}
      for _, v in ipairs(hist.visits) do
        if counted(v) then kept[#kept + 1] = v end
      end
      local drop = #kept - MAX_LOGGED
      if drop > 0 then
        local newest = {}
        for j = drop + 1, #kept do newest[#newest + 1] = kept[j] end
        kept = newest
      end
      hist.visits = kept
    end
  end
  form = history_form(hist)
end

local now_text = string.format('%.17g', now)
if mode == 'check' and verdict == 0 then last, count = now, new_count end
local last_text = now_text  -- the same double when the visit was recorded
if not (mode == 'check' and verdict == 0) then last_text = string.format('%.17g', last) end
local count_text = integer_text(count)
if mode == 'check' and (verdict == 0 or merged) then
  local fields, ms = last_text .. ' ' .. count_text, write_ms(last, window_s())
  if form ~= false then
    local value = fields
    if form ~= '' then value = fields .. ' ' .. form end
    redis.call('SET', KEYS[1], value, 'PX', ms)
  elseif not from_legacy and #fields == rest - 2 and #stored - rest >= IN_PLACE_BYTES then
    -- The stored history stays where it is: the two fields overwritten, the visit appended.
    redis.call('SETRANGE', KEYS[1], 0, fields)
    if rec ~= '' then redis.call('APPEND', KEYS[1], rec) end
    redis.call('PEXPIRE', KEYS[1], ms)
  else
    stored = fields .. ' ' .. string.sub(stored, rest) .. rec
    rec = ''
    redis.call('SET', KEYS[1], stored, 'PX', ms)
  end
end
-- The history after the check: `form`, or the one `stored` holds (as read or written) followed by
-- `rec`.
if form ~= false then return {verdict, last_text, count_text, now_text, form} end
return {verdict, last_text, count_text, now_text, stored, rec}
)lua";

// Digests `data` in one call and returns it as hex, 40 characters for SHA-1's 20 bytes. Its caller
// here is the initializer of kScriptSha1, so it runs while the library loads: an exception from it
// arises there and not in the code that later asks for the digest. kScript is constexpr, hence
// already in place when that initializer runs.
std::string sha1_hex(std::string_view data) {
  // EVP_MAX_MD_SIZE is room for the largest digest OpenSSL produces; SHA-1 fills only the first 20
  // bytes and the rest stays uninitialized.
  unsigned char digest[EVP_MAX_MD_SIZE];
  // Set by EVP_Digest() to the number of bytes it wrote, and the only record of how much of
  // `digest` may be read.
  unsigned int size = 0;
  // EVP_Digest() returns 1 on success, and any other result leaves `digest` unusable. The length
  // is passed explicitly, so the hash covers all of the view, including the newline that opens the
  // raw string. The final nullptr asks for the default implementation of the algorithm.
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    // Stopping here matters because a wrong digest would not show itself as one: the server would
    // merely report that it knows no such script.
    throw RuntimeError("SHA-1 of the rate script failed");
  }
  // The view is cut to `size`, not to the array, or uninitialized bytes would end up in the name.
  // A digest may contain zero bytes, so its length can't be found by looking for a terminator. The
  // cast only changes the pointer type, since string_view holds char.
  return utils::to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Over the exact bytes sent with EVAL, or every EVALSHA would miss. Made while the library
// loads, not on first use: a first use is a lock of its own, which a child after fork() could
// inherit taken.
const std::string kScriptSha1 = sha1_hex(kScript);

}  // namespace

// The exact text to send with EVAL; the view refers to static storage and stays valid for the life
// of the library. Any edit, even to a Lua comment, changes the digest, so servers need the new
// text once. A worked check by the shortcut: state "100 2", interval 60, count 3, spacing 5, clock
// 110. The elapsed 10 s pass the spacing and do not exceed the interval, so the run goes on and 2
// becomes 3. The script writes "110 3" with an expiry of 60 * 1000 + 5000 = 65000 ms and replies
// "0 110 3 110".
std::string_view rate_script() { return kScript; }

// Returns a reference to the string built at load, so a call neither hashes nor allocates nor
// takes a lock. Because that string is initialized dynamically, a static initializer in another
// source file must not call this: the order between files is not fixed and the string might not
// exist yet. The digest only names a script the server already holds; a server that has restarted
// or flushed its scripts answers NOSCRIPT until it is given the text of rate_script() again.
const std::string& rate_script_sha1() { return kScriptSha1; }

}  // namespace siteshelper::helper::sites::redis
