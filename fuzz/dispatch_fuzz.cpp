// A link's encrypted stream through the queue, the link list's router and
// the real dispatcher of a node that shares a few files, accepts pushed
// files and answers every kind of message.
//
// Input: byte 0 selects the form. 0: the rest is the plaintext stream as
// it is (so header faults are reached). Otherwise the rest is a list of
// messages, each: type selector (1 byte), payload length (u16 LE), ttl,
// GUID seed, flags (bit 0: spoil the digest), then the payload. The harness
// computes digests, pads and encrypts, as a peer's node would.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "core/layer_steps.h"
#include "core/node.h"
#include "fuzz/fuzz_util.h"
#include "msg/header.h"
#include "msg/queue.h"
#include "msg/queuelist.h"
#include "net/connection.h"
#include "platform/file.h"
#include "platform/ini_store.h"

namespace {

const uint32_t kTypes[] = {MSG_LINK_CAPS, MSG_UPLOAD_REQUEST, MSG_CHAT,        MSG_CHAT_REPLY,  MSG_KEYDIST,
                           MSG_KEYDIST_REPLY, MSG_PING,       MSG_SEARCH,      MSG_SEARCH_REPLY, MSG_USER_SEARCH,
                           MSG_FILE_REQUEST, MSG_FILE_REPLY,  MSG_FILLER,      0x99};
const uint8_t kSessionKey[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

// Keyed once: the key schedule costs more than a whole short input.
const C_Blowfish& session_cipher() {
  static C_Blowfish* keyed = [] {
    C_Blowfish* b = new C_Blowfish();
    b->set_key(kSessionKey, 16);
    return b;
  }();
  return *keyed;
}

void establish(connection& c) {
  c.hs_flags = HS_HELLO_RECEIVED | HS_HELLO_SENT | HS_PAD1_SKIPPED | HS_KEYBLOCK_RECEIVED | HS_HANDSHAKE_SENT |
               HS_STREAM_ENCRYPTED;
  c.state = CONN_OPEN;
  c.may_send = 1;
  c.cipher_session = session_cipher();
}

void write_text(const std::string& path, const std::string& text) {
  FUZZ_CHECK(write_file_atomically(path, text.data(), text.size()) == 0);
}

struct fixture {
  manual_clock clock;
  std::unique_ptr<node> n;

  fixture() {
    const std::string dir = fuzz::scratch_dir() + "/";
    (void)make_directory(dir + "share");
    (void)make_directory(dir + "share/sub");
    (void)make_directory(dir + "downloads");
    write_text(dir + "share/readme.txt", "hello from the share\n");
    write_text(dir + "share/sub/notes.txt", std::string(9000, 'n'));
    write_text(dir + "default.pr0",
               "[profile]\nnick=N\nloglevel=6\nlisten=0\nstorepass=1\nkeypass=\nuse_extlist=0\n"
               "clientid128=000102030405060708090A0B0C0D0E0F\ndatabasepath=" + dir + "share\ndownloadpath=" + dir +
                   "downloads\naccept_uploads=5\nkeydistflags=6\ndb_save=0\n"
                   // Addresses in the input must never be dialled.
                   "directxfers_conn=0\n");
    const uint8_t seed[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    FUZZ_CHECK(ini_write_struct16(dir + "kestasrv.ini", "config", "rngseedn", seed));
    n = std::make_unique<node>(clock);
    n->log.close();
    n->seams.lookup_host = [](const char*, uint32_t&) { return -1; };
    n->program_dir = dir;
    n->ini_path = dir + "kestasrv.ini";
    n->profile_base = dir;
    int status = 0;
    FUZZ_CHECK(node_startup(*n, status));
    n->log.close();
    // The share scan runs in slices; a few ticks finish this small tree.
    for (int i = 0; i < 50 && step_scan(); i++) clock.advance_ms(33);
  }
  bool step_scan() {
    main_tick(*n);
    return n->scan_on_live || n->scan_db;
  }
};

// Appends one framed message; false when the input is used up.
bool next_message(const uint8_t*& p, const uint8_t* end, std::vector<uint8_t>& out, uint32_t& counter) {
  if (end - p < 6) return false;
  msg_header h;
  h.type = kTypes[p[0] % (sizeof kTypes / sizeof kTypes[0])];
  size_t len = get_le16(p + 1);
  h.ttl = p[3];
  const uint8_t guid_seed = p[4];
  const uint8_t flags = p[5];
  p += 6;
  if (len > size_t(end - p)) len = size_t(end - p);
  h.priority = msg_priority(h.type);
  h.length = uint16_t(len);
  // Equal seeds give equal GUIDs, so duplicates are reached.
  for (int i = 0; i < 16; i++) h.guid[i] = uint8_t(guid_seed * 7 + i + ((counter >> 8) & 1));
  counter++;
  h.payload = payload_ref::create(int(len));
  FUZZ_CHECK(h.payload);
  if (len) std::memcpy(h.payload->data, p, len);
  p += len;
  msg_set_md5(h);
  if (flags & 1) h.md5[0] ^= 0x5A;
  const size_t at = out.size();
  out.resize(at + MSG_HEADER_SIZE + size_t(msg_padded_length(int(len))), 0);
  msg_header_encode(h, out.data() + at);
  if (len) std::memcpy(out.data() + at + MSG_HEADER_SIZE, h.payload->data, len);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fixture* fx = new fixture();
  node& n = *fx->n;
  if (size == 0) return 0;

  std::vector<uint8_t> stream;
  if (data[0] == 0) {
    stream.assign(data + 1, data + size);
  } else {
    const uint8_t* p = data + 1;
    uint32_t counter = 0;
    while (stream.size() < RING_SIZE && next_message(p, data + size, stream, counter)) {
    }
  }
  if (stream.size() > size_t(RING_SIZE)) stream.resize(RING_SIZE);
  stream.resize(stream.size() & ~size_t(7));

  // The peer's side encrypts with the same session key.
  C_Blowfish peer = session_cipher();
  peer.encrypt_cumulative(stream.data(), stream.size());

  auto c = std::make_unique<connection>(n);
  establish(*c);
  c->remote_port = 1337;
  c->remote_addr.family = IPV4_FAMILY;
  c->remote_addr.address = 0x04030201u;
  if (!stream.empty()) std::memcpy(c->rx_ring, stream.data(), stream.size());
  c->rx_wpos = int32_t(stream.size()) % RING_SIZE;
  c->rx_unread = int32_t(stream.size());
  n.links->add_link(std::make_unique<queue>(n, QUEUE_LINK_CAPACITY, std::move(c), 64));
  // Without a socket the link reports dead, but what it already received is
  // routed and dispatched first; then the list drops it.
  n.links->run(1);
  FUZZ_CHECK(n.links->link_count() == 0);
  // No message may make the node open a link of its own here: the harness
  // never runs admission, and would have to refuse to if it did.
  FUZZ_CHECK(n.pending_links.empty());

  // Transfers the messages started run a step, then go, so inputs stay apart.
  step_transfers(n);
  n.downloads.clear();
  n.uploads.clear();
  n.held_upload_requests.clear();
  fx->clock.advance_ms(1000);
  return 0;
}
