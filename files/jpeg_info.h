// JPEG metadata: the picture size from the start-of-frame segment, found by
// walking the markers of at most the first MEDIA_READ_LIMIT bytes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "files/media_source.h"

// Finds the width and height of the picture whose first n bytes are in
// data. False when the data is not a JPEG, holds no baseline, extended,
// progressive or lossless start-of-frame, or gives a zero dimension.
// Reads only data[0, n).
bool jpeg_find_size(const uint8_t* data, size_t n, uint32_t& width, uint32_t& height);

// Reads the metadata text of a JPEG file into text, e.g. "JPEG 640x480", or
// leaves it empty. Reads at most MEDIA_READ_LIMIT bytes from the start.
void jpeg_read_info(media_source& f, char* text, size_t text_size);
