-- Wireshark/tshark dissector for the messenger's wire protocol: the framing
-- of docs/protocol.md (a 12-byte header: payload length, magic "SHB1", main
-- and sub type) and every main/sub pair with its fields, in both directions.
--
--   tshark -X lua_script:vexa.lua -r capture.pcapng
--   wireshark -X lua_script:vexa.lua   (or copy it to the personal plugins folder)
--
-- Frames are found on any TCP port by their magic; the server's port (a
-- preference, default 7700) also tells the direction at once. Otherwise the
-- direction of a connection is learnt from the first message that only one
-- side sends (the client's login, for one). Texts are GBK.
--
-- With TLS under the framing (the transport's default) a capture shows no
-- frames: capture a plain session for this (tls = off in the transport's
-- settings, the server started with --plain).

local vexa = Proto("vexa", "Vexa messenger")

local kHeaderSize = 12
local kMagic = 0x31424853 -- "SHB1"
local kMaxPayload = 16 * 1024 * 1024 -- the transport's cap

local main_names = { [0] = "Account", [1] = "Contact", [2] = "Chat", [4] = "Session", [5] = "Relay" }

local login_status = { [0] = "accepted", [1] = "unknown user or wrong password", [2] = "malformed",
                       [3] = "too many attempts", [4] = "server unavailable or busy" }
local answer_codes = { [0] = "accepted", [2] = "refused", [3] = "no such user", [4] = "yourself",
                       [5] = "already a contact" }
local chat_event_codes = { [1] = "queued for later", [2] = "not a contact", [3] = "malformed",
                           [4] = "too many messages", [5] = "recipient's mailbox full",
                           [6] = "not stored" }
-- A refused login is preceded by a ChatEvent of 100 + its login status, with
-- the user id of the login block in place of the recipient.
for status = 1, 4 do chat_event_codes[100 + status] = "login refused: " .. login_status[status] end
-- A session the server ends on purpose gets a notice of why before the close,
-- with the session's user id in the same place.
chat_event_codes[110] = "session replaced by another login"
chat_event_codes[111] = "session closed by the server's operator"
chat_event_codes[112] = "account disabled"
local function names_user(code) return (code > 100 and code <= 104) or (code >= 110 and code <= 112) end
local request_answers = { [0] = "accept", [2] = "refuse" }
local sender_kinds = { [0] = "system message", [1] = "user message" }

local f = vexa.fields
f.length = ProtoField.uint32("vexa.length", "Payload length", base.DEC)
f.magic = ProtoField.uint32("vexa.magic", "Magic", base.HEX)
f.main = ProtoField.uint16("vexa.main", "Main type", base.DEC, main_names)
f.sub = ProtoField.uint16("vexa.sub", "Sub type", base.DEC)
f.pair = ProtoField.string("vexa.pair", "Pair")
f.message = ProtoField.string("vexa.message", "Message")
f.direction = ProtoField.string("vexa.direction", "Direction")
f.user_id = ProtoField.uint32("vexa.user_id", "User id", base.DEC)
f.group_id = ProtoField.int32("vexa.group_id", "Group id", base.DEC)
f.name = ProtoField.string("vexa.name", "Name")
f.remark = ProtoField.string("vexa.remark", "Remark")
f.text = ProtoField.string("vexa.text", "Text")
f.password = ProtoField.string("vexa.password", "Password")
f.client_version = ProtoField.uint32("vexa.client_version", "Client version", base.DEC)
f.status = ProtoField.uint32("vexa.status", "Status", base.DEC, login_status)
f.data_version = ProtoField.uint32("vexa.data_version", "Data version", base.DEC)
f.server_value1 = ProtoField.uint32("vexa.server_value1", "Server value 1", base.HEX)
f.server_value2 = ProtoField.uint32("vexa.server_value2", "Server value 2", base.HEX)
f.answer = ProtoField.uint32("vexa.answer", "Answer", base.DEC, request_answers)
f.answer_code = ProtoField.uint32("vexa.answer_code", "Answer", base.DEC, answer_codes)
f.event_code = ProtoField.uint32("vexa.event_code", "Event", base.DEC, chat_event_codes)
f.sender_kind = ProtoField.uint32("vexa.sender_kind", "Sender kind", base.DEC, sender_kinds)
f.sender_id = ProtoField.uint32("vexa.sender_id", "Sender id", base.DEC)
f.recipient_id = ProtoField.uint32("vexa.recipient_id", "Recipient id", base.DEC)
f.value = ProtoField.uint32("vexa.value", "Value", base.DEC)
f.record = ProtoField.string("vexa.record", "Record")
f.bytes = ProtoField.bytes("vexa.bytes", "Bytes")

local e_bad_length = ProtoExpert.new("vexa.bad_length", "Payload length does not fit the message",
                                     expert.group.MALFORMED, expert.severity.ERROR)
local e_bad_header = ProtoExpert.new("vexa.bad_header", "Not a frame: wrong magic or length",
                                     expert.group.MALFORMED, expert.severity.ERROR)
local e_unknown = ProtoExpert.new("vexa.unknown", "No such message in this direction",
                                  expert.group.UNDECODED, expert.severity.WARN)
vexa.experts = { e_bad_length, e_bad_header, e_unknown }

local pref_port = 7700
vexa.prefs.server_port = Pref.uint("Server port", pref_port, "The server's TCP port, for the direction")

-- The UTF-8 form of the GBK text of a range's first n bytes. Not by
-- TvbRange:string, which cuts the converted text at the range's byte length
-- (a Chinese text loses its last characters, UTF-8 being longer than GBK):
-- stringz ends at the terminator instead, and a text without one within its
-- field is given one in a copy of its bytes.
local function gbk_text(range, n)
  if n == 0 then return "" end
  if n < range:len() then return range(0, n + 1):stringz(ENC_GB18030) end
  local bytes = range(0, n):bytes()
  bytes:append(ByteArray.new("00"))
  return bytes:tvb("Terminated text"):range():stringz(ENC_GB18030)
end

-- A NUL-terminated GBK text in range, added as field.
local function add_text(tree, field, range)
  local n = 0
  while n < range:len() and range(n, 1):uint() ~= 0 do n = n + 1 end
  local value = gbk_text(range, n)
  return tree:add(field, range, value), value
end

local function add_u32(tree, field, tvb, offset)
  return tree:add_le(field, tvb(offset, 4)), tvb(offset, 4):le_uint()
end

local function profile(tree, tvb, offset)
  local _, id = add_u32(tree, f.user_id, tvb, offset)
  local _, name = add_text(tree, f.name, tvb(offset + 4, 116))
  return string.format("%d %s", id, name)
end

local function version_info(tree, tvb, offset)
  local _, status = add_u32(tree, f.status, tvb, offset)
  add_u32(tree, f.user_id, tvb, offset + 4)
  add_u32(tree, f.data_version, tvb, offset + 8)
  add_u32(tree, f.server_value1, tvb, offset + 12)
  add_u32(tree, f.server_value2, tvb, offset + 16)
  return login_status[status] or tostring(status)
end

local function user_record(tree, tvb, offset)
  local sub = tree:add(f.record, tvb(offset, 164), "UserRecord")
  add_u32(sub, f.server_value1, tvb, offset)
  add_u32(sub, f.server_value2, tvb, offset + 4)
  add_text(sub, f.remark, tvb(offset + 8, 32))
  sub:add_le(f.group_id, tvb(offset + 40, 4))
  local who = profile(sub, tvb, offset + 44)
  sub:append_text(": " .. who)
end

local function group_record(tree, tvb, offset)
  local sub = tree:add(f.record, tvb(offset, 36), "SubGroupInfo")
  sub:add_le(f.group_id, tvb(offset, 4))
  local _, name = add_text(sub, f.name, tvb(offset + 4, 32))
  sub:append_text(string.format(": %d %s", tvb(offset, 4):le_int(), name))
end

local function records(size, each)
  return function(tree, tvb)
    if tvb == nil then return "0 records" end
    for offset = 0, tvb:len() - size, size do each(tree, tvb, offset) end
    local n = math.floor(tvb:len() / size)
    return string.format("%d record%s", n, n == 1 and "" or "s")
  end
end

local function chat_message(tree, tvb)
  add_u32(tree, f.sender_kind, tvb, 0)
  local _, from = add_u32(tree, f.sender_id, tvb, 4)
  local _, to = add_u32(tree, f.recipient_id, tvb, 8)
  tree:add(f.bytes, tvb(12, 24)):append_text(" (not read by the library)")
  local text = ""
  if tvb:len() > 36 then _, text = add_text(tree, f.text, tvb(36)) end
  return string.format("%d to %d: %s", from, to, text)
end

-- Length rules: exact N, records of N, or at least N bytes.
local function exact(n) return function(len) return len == n end end
local function at_least(n) return function(len) return len >= n end end
local function records_of(n) return function(len) return len % n == 0 end end

-- Every pair, by direction ("c" client to server, "s" server to client).
local messages = {
  c = {
    [0] = { [1] = { "LoginRequest", exact(72), function(tree, tvb)
        local _, id = add_u32(tree, f.user_id, tvb, 0)
        local n = 0
        while n < 64 and tvb(4 + n, 1):uint() ~= 0 do n = n + 1 end
        tree:add(f.password, tvb(4, 64), string.format("(%d bytes, not shown)", n))
        add_u32(tree, f.client_version, tvb, 68)
        return "user " .. id
      end } },
    [1] = {
      [0] = { "AddContact", exact(4), function(tree, tvb)
        return "user " .. select(2, add_u32(tree, f.user_id, tvb, 0)) end },
      [1] = { "AnswerContactRequest", exact(40), function(tree, tvb)
        local _, id = add_u32(tree, f.user_id, tvb, 0)
        local _, answer = add_u32(tree, f.answer, tvb, 4)
        add_text(tree, f.text, tvb(8, 32))
        return string.format("user %d: %s", id, request_answers[answer] or tostring(answer))
      end },
      [3] = { "SetContactRemark", exact(36), function(tree, tvb)
        local _, id = add_u32(tree, f.user_id, tvb, 0)
        local _, remark = add_text(tree, f.remark, tvb(4, 32))
        return string.format("user %d: %s", id, remark)
      end },
      [4] = { "DeleteContact", exact(4), function(tree, tvb)
        return "user " .. select(2, add_u32(tree, f.user_id, tvb, 0)) end },
      [5] = { "CreateSubGroup", exact(32), function(tree, tvb)
        return select(2, add_text(tree, f.name, tvb(0, 32))) end },
      [6] = { "ChangeSubGroupName", exact(36), function(tree, tvb)
        tree:add_le(f.group_id, tvb(0, 4))
        return string.format("group %d: %s", tvb(0, 4):le_int(), select(2, add_text(tree, f.name, tvb(4, 32))))
      end },
      [7] = { "DeleteSubGroup", exact(4), function(tree, tvb)
        tree:add_le(f.group_id, tvb(0, 4))
        return "group " .. tvb(0, 4):le_int()
      end },
      [8] = { "MoveContactToSubGroup", exact(8), function(tree, tvb)
        local _, id = add_u32(tree, f.user_id, tvb, 0)
        tree:add_le(f.group_id, tvb(4, 4))
        return string.format("user %d to group %d", id, tvb(4, 4):le_int())
      end },
    },
    [2] = { [0] = { "ChatMessage", at_least(36), chat_message } },
    [4] = {
      [0] = { "RequestAccountData", exact(0), function() return "" end },
      [1] = { "SessionValue", exact(4), function(tree, tvb)
        return tostring(select(2, add_u32(tree, f.value, tvb, 0))) end },
    },
    [5] = {
      [0] = { "RelayData", exact(88), function(tree, tvb)
        local _, to = add_u32(tree, f.recipient_id, tvb, 0)
        tree:add(f.bytes, tvb(4, 84))
        return "to " .. to
      end },
      [1] = { "RelayValue", exact(4), function(tree, tvb)
        return tostring(select(2, add_u32(tree, f.value, tvb, 0))) end },
    },
  },
  s = {
    [0] = {
      [1] = { "LoginReply", exact(20), function(tree, tvb) return version_info(tree, tvb, 0) end },
      [2] = { "SubGroupList", records_of(36), records(36, group_record) },
      [3] = { "MyProfile", exact(120), function(tree, tvb) return profile(tree, tvb, 0) end },
      [4] = { "ContactUpdate", at_least(164), function(tree, tvb)
        user_record(tree, tvb, 0)
        return "user " .. tvb(44, 4):le_uint()
      end },
      [5] = { "ContactBatch", records_of(164), records(164, user_record) },
      [6] = { "ContactBatchAlt", records_of(164), records(164, user_record) },
      [7] = { "ContactBatchLast", records_of(164), records(164, user_record) },
    },
    [1] = {
      [0] = { "ContactRequest", exact(120), function(tree, tvb) return "from " .. profile(tree, tvb, 0) end },
      [2] = { "ContactAnswer", at_least(8), function(tree, tvb)
        local _, id = add_u32(tree, f.user_id, tvb, 0)
        local _, code = add_u32(tree, f.answer_code, tvb, 4)
        if tvb:len() > 8 then add_text(tree, f.text, tvb(8)) end
        return string.format("user %d: %s", id, answer_codes[code] or tostring(code))
      end },
      [4] = { "ContactRemoved", exact(4), function(tree, tvb)
        return "user " .. select(2, add_u32(tree, f.user_id, tvb, 0)) end },
      [5] = { "SubGroupAdded", at_least(36), function(tree, tvb)
        group_record(tree, tvb, 0)
        return "group " .. tvb(0, 4):le_int()
      end },
    },
    [2] = {
      [0] = { "ChatMessage", at_least(36), chat_message },
      [1] = { "ChatEvent", exact(8), function(tree, tvb)
        local _, code = add_u32(tree, f.event_code, tvb, 0)
        if names_user(code) then
          local _, user = add_u32(tree, f.user_id, tvb, 4)
          return string.format("%s, user %d", chat_event_codes[code], user)
        end
        local _, to = add_u32(tree, f.recipient_id, tvb, 4)
        return string.format("%s, to %d", chat_event_codes[code] or tostring(code), to)
      end },
    },
    [5] = {
      [1] = { "RelayData", exact(88), function(tree, tvb)
        local _, from = add_u32(tree, f.sender_id, tvb, 0)
        tree:add(f.bytes, tvb(4, 84))
        return "from " .. from
      end },
      [2] = { "ContactOnline", exact(4), function(tree, tvb)
        return "user " .. select(2, add_u32(tree, f.user_id, tvb, 0)) end },
      [3] = { "ContactOffline", exact(4), function(tree, tvb)
        return "user " .. select(2, add_u32(tree, f.user_id, tvb, 0)) end },
    },
  },
}

local function lookup(dir, main, sub, len)
  local m = messages[dir][main]
  local entry = m and m[sub]
  if entry and entry[2](len) then return entry, true end
  return entry, false
end

-- The direction of each connection, learnt once: the client's port there.
local client_port = {}
local tcp_stream = Field.new("tcp.stream")

local function direction(pinfo, main, sub, len)
  local stream = tcp_stream()
  local key = stream and stream.value or -1
  if pinfo.src_port == vexa.prefs.server_port then return "s" end
  if pinfo.dst_port == vexa.prefs.server_port then return "c" end
  if client_port[key] == nil then
    local as_c = select(2, lookup("c", main, sub, len))
    local as_s = select(2, lookup("s", main, sub, len))
    if as_c and not as_s then client_port[key] = pinfo.src_port end
    if as_s and not as_c then client_port[key] = pinfo.dst_port end
  end
  if client_port[key] == nil then return nil end
  return client_port[key] == pinfo.src_port and "c" or "s"
end

local function frame_length(tvb, pinfo, offset)
  local len = tvb(offset, 4):le_uint()
  if tvb(offset + 4, 4):le_uint() ~= kMagic or len > kMaxPayload then
    return tvb:len() - offset -- not a frame: the rest, reported as such
  end
  return kHeaderSize + len
end

local function dissect_frame(tvb, pinfo, tree)
  pinfo.cols.protocol = "VEXA"
  local len = tvb(0, 4):le_uint()
  local frame = tree:add(vexa, tvb())
  frame:add_le(f.length, tvb(0, 4))
  frame:add_le(f.magic, tvb(4, 4))
  if tvb(4, 4):le_uint() ~= kMagic or len > kMaxPayload or tvb:len() ~= kHeaderSize + len then
    frame:add_proto_expert_info(e_bad_header)
    pinfo.cols.info:append(" [not a frame]")
    return tvb:len()
  end
  local main, sub = tvb(8, 2):le_uint(), tvb(10, 2):le_uint()
  frame:add_le(f.main, tvb(8, 2))
  frame:add_le(f.sub, tvb(10, 2))
  local pair = string.format("%s/%d", main_names[main] or tostring(main), sub)
  frame:add(f.pair, pair)

  local dir = direction(pinfo, main, sub, len)
  local entry, fits
  if dir then
    entry, fits = lookup(dir, main, sub, len)
  else
    -- Not known yet: a pair sent both ways with the same layout (Chat/0).
    local c, s = messages.c[main] and messages.c[main][sub], messages.s[main] and messages.s[main][sub]
    if c and s and c[1] == s[1] then entry, fits = c, c[2](len) end
  end
  frame:add(f.direction, dir == "c" and "client to server" or dir == "s" and "server to client" or "unknown")
  if entry == nil then
    frame:add(f.message, "unknown"):add_proto_expert_info(e_unknown)
    frame:append_text(", " .. pair .. " (unknown)")
    pinfo.cols.info:append(" " .. pair .. " (unknown)")
    return tvb:len()
  end
  frame:add(f.message, entry[1])
  frame:append_text(string.format(", %s %s", pair, entry[1]))
  local summary = ""
  if not fits then
    frame:add_proto_expert_info(e_bad_length, string.format("%s: %d bytes do not fit", entry[1], len))
  else
    summary = entry[3](frame, len > 0 and tvb(kHeaderSize, len):tvb() or nil) or ""
  end
  pinfo.cols.info:append(string.format(" %s %s%s", pair, entry[1], summary ~= "" and (" " .. summary) or ""))
  return tvb:len()
end

-- Frames that cross segment boundaries are reassembled by TCP.
local function dissect(tvb, pinfo, tree)
  pinfo.cols.info = ""
  dissect_tcp_pdus(tvb, tree, kHeaderSize, frame_length, dissect_frame, true)
  return tvb:len()
end
vexa.dissector = dissect

-- True when the bytes seen so far can begin a frame: a length within the cap
-- and as much of the magic as the segment holds (at least its first byte). A
-- plain client sends only the first few bytes of its first frame before it
-- knows the server is not speaking TLS, so a first segment may stop inside
-- the header.
local function starts_frame(tvb)
  local have = tvb:len()
  if have < 5 or tvb(0, 4):le_uint() > kMaxPayload then return false end
  local n = math.min(have - 4, 4)
  return tvb(4, n):raw() == string.sub("SHB1", 1, n)
end

-- Found by the magic at bytes 4..7 of the first frame of a connection. It
-- calls the function itself: called through vexa.dissector (a dissector
-- handle), the frame would be one layer further from TCP, which then no
-- longer reassembles it, and a first frame split across segments would show
-- as two broken ones. A first segment shorter than a header is claimed and
-- TCP asked for the next one (the reassembly in dissect_tcp_pdus does that).
local function heuristic(tvb, pinfo, tree)
  if not starts_frame(tvb) then return false end
  pinfo.conversation = vexa
  dissect(tvb, pinfo, tree)
  return true
end
vexa:register_heuristic("tcp", heuristic)
DissectorTable.get("tcp.port"):add(pref_port, vexa)
