#include "files/xfer_hooks.h"

#include "files/files_context.h"
#include "files/xfer_send.h"

void install_upload_handlers(files_context& ctx) {
  // The hook keeps the files context it belongs to; contexts never move.
  ctx.msg.file_request = [&ctx](msg_context&, const msg_header& m, queue&) { handle_file_request(ctx, m); };
}

void uploads_step(files_context& ctx) {
  auto& ups = ctx.uploads;
  for (size_t i = 0; i < ups.size();) {
    if (ups[i]->tick())
      ups.erase(ups.begin() + std::ptrdiff_t(i));  // keeps creation order; closes the file
    else
      i++;
  }
  const size_t n = ups.size();
  const uint32_t turn = ctx.upload_rotation++;
  if (n == 0) return;
  const size_t first = size_t(turn % n);
  if (!ctx.prof.fastlinks) {
    for (size_t k = 0; k < n; k++) ups[(first + k) % n]->send_chunk();
    return;
  }
  // Fast links: round after round, one chunk per upload each, until every
  // upload's link holds a send window (or it has nothing left to send). A
  // request names at most FILEREQ_MAX_CHUNKS chunks, which bounds the rounds.
  // The chunks go out through a batch, in the same order, so that their
  // digests are computed side by side.
  xfer_chunk_batch batch;
  for (int round = 0; round < FILEREQ_MAX_CHUNKS; round++) {
    bool sent = false;
    for (size_t k = 0; k < n; k++) sent = ups[(first + k) % n]->send_chunk(true, &batch) || sent;
    if (!sent) break;
  }
  batch.flush(ctx);
}
