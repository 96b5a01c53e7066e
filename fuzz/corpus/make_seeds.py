#!/usr/bin/env python3
"""Writes the seed inputs of the fuzzers: a few well-formed inputs per target,
in each fuzzer's own input layout (described at the top of its source), from
which libFuzzer starts instead of from nothing. Run it from anywhere after a
change of layout; it rewrites fuzz/corpus/<target>/.

vexa_dump_fuzzer reads the store fuzzer's layout and takes that fuzzer's seeds.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
MAGIC = 0x31424853  # "SHB1"
NOW = 1277197503    # 2010-06-22 09:05:03 UTC, the clock the dispatch fuzzer's Env reads


def frame(main, sub, payload=b""):
    return struct.pack("<IIHH", len(payload), MAGIC, main, sub) + payload


def text(s, size):
    b = s.encode("gbk")
    return b + b"\0" * (size - len(b))


def profile(user_id, name):  # ProfileInfo: 120 bytes
    return struct.pack("<I", user_id) + text(name, 116)


def user_record(user_id, name, group=0, remark=""):  # UserRecord: 164 bytes
    return struct.pack("<II", 7, 9) + text(remark, 32) + struct.pack("<i", group) + profile(
        user_id, name)


def user_info(user_id, name, group=0, remark=""):  # UserInfo: 252 bytes
    return user_record(user_id, name, group, remark) + bytes(range(88))


def sub_group(group_id, name):  # SubGroupInfo: 36 bytes
    return struct.pack("<i", group_id) + text(name, 32)


def game_mate(user_id, text1, text2, value, added):  # GameMate: 112 bytes
    return struct.pack("<I", user_id) + text(text1, 32) + text(text2, 64) + struct.pack(
        "<Iq", value, added)


def version(data_version, user_id=1):  # VersionInfo: 20 bytes
    return struct.pack("<IIIII", 0, user_id, data_version, 11, 22)


def account_files(data_version=3):
    """The five files of user 1, in the fuzzers' order."""
    return [
        version(data_version),
        profile(1, "我"),
        user_info(1001, "张三", 0, "老同学") + user_info(1002, "李四", 5) + user_info(1003, "王五"),
        sub_group(0, "我的好友") + sub_group(5, "同事") + sub_group(0x6FFFFFFF, "最近玩伴"),
        game_mate(2001, "玩伴", "一起打过牌", 3, NOW - 3600) + game_mate(2002, "路人", "", 1, NOW),
    ]


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def frame_decoder_seeds():
    target = "sockhub_frame_decoder_fuzzer"
    stream = frame(1, 0, b"hello") + frame(2, 0, bytes(range(40))) + frame(0, 0)
    write(target, "frames-whole", bytes([0]) + stream)
    write(target, "frames-cut", bytes([3, 5, 11, 30]) + stream)
    # A frame of type 0xFFFF makes the fuzzer's handler stop; the rest resumes.
    write(target, "stop-and-resume",
          bytes([2, 1, 13]) + frame(1, 1, b"a") + frame(0xFFFF, 0, b"stop") + frame(1, 2, b"after"))
    bad = bytearray(frame(1, 3, b"bad"))
    bad[4] ^= 0xFF
    write(target, "bad-magic", bytes([1, 7]) + frame(1, 0, b"good") + bytes(bad))
    write(target, "too-large",
          bytes([0]) + frame(1, 0, b"fine") + struct.pack("<IIHH", 5000, MAGIC, 1, 1))


def store_input(files, data_version, remark, now=NOW):
    """[now][data version][5 lengths, 0xFFFF: no file][files][text length][text]"""
    lengths = [0xFFFF if f is None else len(f) for f in files]
    out = struct.pack("<qB", now, data_version) + struct.pack("<5H", *lengths)
    for f in files:
        if f is not None:
            out += f
    t = remark.encode("gbk")
    return out + bytes([len(t)]) + t


def store_seeds():
    target = "store_account_files_fuzzer"
    write(target, "whole-account", store_input(account_files(3), 3, "新备注"))
    write(target, "other-version", store_input(account_files(3), 4, "x"))
    files = account_files(3)
    files[2] = files[2][:-100]  # a torn last contact
    files[4] = None
    write(target, "torn-and-missing", store_input(files, 3, "备注备注备注备注备注备注备注备注"))
    write(target, "empty-disk", store_input([None] * 5, 1, ""))


def dispatch_input(files, data_version, steps):
    present = 0
    body = b""
    for i, f in enumerate(files):
        if f is not None:
            present |= 1 << i
            body += struct.pack("<H", len(f)) + f
    return bytes([present, data_version]) + body + b"".join(steps)


def message(main, sub, payload=b""):
    return bytes([main, sub]) + struct.pack("<H", len(payload)) + payload


def request(slot, args=b""):  # slot: 3 (Login) .. 18 (SendRelayValue)
    return bytes([0xC0 + slot - 3]) + args


def short_text(s):
    b = s.encode("gbk")
    return bytes([len(b)]) + b


def chat(sender, to, s):
    return struct.pack("<III", 1, sender, to) + bytes(24) + s.encode("gbk") + b"\0"


def dispatch_seeds():
    target = "client_dispatch_fuzzer"
    # First login: nothing on disk; the account data comes from the server,
    # then the host works with it.
    write(target, "first-login", dispatch_input([None] * 5, 1, [
        message(0, 2, sub_group(0, "我的好友") + sub_group(7, "同学")),
        message(0, 3, profile(1, "我")),
        message(0, 5, user_record(1001, "张三") + user_record(1002, "李四", 7)),
        message(0, 7, user_record(1003, "王五")),
        message(2, 0, chat(1001, 1, "你好")),
        request(7, bytes([0]) + short_text("老同学")),         # SetContactRemark
        request(12, bytes([1]) + short_text("在吗") + bytes([0])),  # SendChatMessage
        request(13, short_text("新组")),                       # CreateSubGroup
        request(16, bytes([2, 1])),                            # MoveContactToSubGroup
        request(8, bytes([0])),                                # DeleteContact
    ]))
    # Second login: the files match the server's data version and are loaded.
    write(target, "from-files", dispatch_input(account_files(3), 3, [
        request(10, bytes([1]) + short_text("玩伴") + short_text("打牌") + struct.pack("<I", 2)),
        message(1, 4, struct.pack("<I", 1002)),                # ContactRemoved
        message(1, 5, sub_group(9, "新的组")),                  # SubGroupAdded
        message(0, 4, user_record(1004, "赵六")),               # ContactUpdate
        request(14, bytes([1]) + short_text("改名")),          # ChangeSubGroupName
        request(15, bytes([1])),                               # DeleteSubGroup
        message(5, 1, bytes(range(88))),                       # RelayData
        message(5, 2, struct.pack("<I", 42)),                  # relay value on
        request(18, struct.pack("<I", 5)),                     # SendRelayValue
        request(11, bytes([0])),                               # RemoveRecentPlaymate
    ]))
    # The files are older than the server's data: it is asked for again.
    write(target, "stale-files", dispatch_input(account_files(3), 4, [
        message(1, 0, struct.pack("<I", 3001) + text("想加你", 116)),  # ContactRequest
        request(6, bytes([0xF0]) + struct.pack("<I", 3001) + bytes([1])),  # AnswerContactRequest
        message(1, 2, struct.pack("<II", 3002, 1) + "好的".encode("gbk") + b"\0"),
        request(5, bytes([0xF0]) + struct.pack("<I", 3002)),   # AddContact
        request(3, bytes(range(72))),                          # Login
        request(4),                                            # RequestAccountData
        message(0, 7, user_record(1001, "张三")),
        message(2, 1, b"typing"),                              # ChatEvent
        request(9, struct.pack("<I", 77)),                     # SendSessionValue
        request(17, bytes(range(88))),                         # SendRelayData
    ]))


def server_seeds():
    """Operations of three clients (fuzz/server/request_fuzzer.cc): users 1-2
    and 2-3 are contacts, 4 has asked 1, 2 has a system message waiting."""
    target = "server_request_fuzzer"

    def login(client, user):
        return bytes([5 | client << 3, user - 1])

    def send(client, main, sub, payload=b""):
        return bytes([client << 3, main, sub]) + struct.pack("<H", len(payload)) + payload

    def field(s):
        return text(s, 32)

    chat_to_2 = struct.pack("<III", 1, 1, 2) + bytes(24) + "你好".encode("gbk") + b"\0"
    write(target, "logins-and-chat", b"".join([
        login(0, 1), login(1, 2), login(2, 3),
        send(0, 4, 0),                                   # account data
        send(0, 2, 0, chat_to_2),                        # chat to a contact
        send(1, 5, 1, struct.pack("<I", 9)),             # relay value
        send(1, 5, 0, struct.pack("<I", 1) + bytes(84)), # relay block to user 1
        bytes([7]),                                      # a minute; the outbox is polled
    ]))
    write(target, "contacts-and-groups", b"".join([
        login(0, 1),
        send(0, 1, 1, struct.pack("<II", 4, 1) + field("")),     # accept user 4
        send(0, 1, 3, struct.pack("<I", 2) + field("老朋友")),    # remark
        send(0, 1, 5, field("同事")),                             # create a group
        send(0, 1, 6, struct.pack("<i", 1) + field("队友")),      # rename it
        send(0, 1, 8, struct.pack("<Ii", 2, 1)),                  # move a contact
        send(0, 1, 7, struct.pack("<i", 1)),                      # delete the group
        send(0, 1, 0, struct.pack("<I", 3)),                      # ask user 3
        login(2, 3),
        send(2, 1, 4, struct.pack("<I", 2)),                      # delete a contact
    ]))
    # Chat and relay blocks whose sender fields name someone else: another
    # valid user, the recipient, nobody, and a system message's kind 0.
    def chat_as(kind, sender, to):
        return struct.pack("<III", kind, sender, to) + bytes(24) + b"hi\0"
    write(target, "forged-senders", b"".join([
        login(0, 1), login(1, 2), login(2, 3),
        send(0, 2, 0, chat_as(1, 3, 2)),                 # user 1 as user 3
        send(0, 2, 0, chat_as(1, 2, 2)),                 # user 1 as the recipient
        send(2, 2, 0, chat_as(0, 0, 2)),                 # user 3 as the system
        send(1, 5, 0, struct.pack("<I", 3) + bytes(84)), # relay block from 2 to 3
        bytes([6 | 1 << 3]), login(1, 2),                # 2 again, after a reconnect
        send(0, 2, 0, chat_as(1, 4, 2)),                 # user 1 as user 4
        bytes([7]),
    ]))
    write(target, "reconnects", b"".join([
        login(0, 1), login(1, 1),                        # the second login replaces the first
        bytes([6 | 1 << 3]), login(1, 2),                # client 1 goes, a new one logs in
        send(1, 4, 1, struct.pack("<I", 5)),             # session value
        bytes([7]), bytes([6]),
    ]))


if __name__ == "__main__":
    frame_decoder_seeds()
    store_seeds()
    dispatch_seeds()
    server_seeds()
