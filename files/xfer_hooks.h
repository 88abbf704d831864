// Wiring of uploads into the dispatcher's hooks and the main tick's
// transfer step.
#pragma once

struct files_context;

// Fills ctx.msg.file_request with handle_file_request.
void install_upload_handlers(files_context& ctx);

// The uploads half of the transfer step: ticks every upload in order,
// removing (and closing) the ended ones, then gives every upload one
// send_chunk, starting at a position that moves on by one per step
// (ctx.upload_rotation), so every upload has the same chance at a link
// that has room for only some of them.
void uploads_step(files_context& ctx);
