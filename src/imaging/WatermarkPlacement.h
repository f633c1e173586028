#pragma once
// Where a watermark item (image or text) goes on a frame, by one of nine positions and a
// pair of margins.
#include <cstdint>
#include <optional>

// Positions as the watermark editor lists them.
enum class WatermarkPosition : int {
  TopLeft = 0,
  TopCenter = 1,
  TopRight = 2,
  Left = 3,
  Center = 4,
  Right = 5,
  BottomLeft = 6,
  BottomCenter = 7,
  BottomRight = 8,
};

struct PlacementPoint {
  int32_t X = 0;
  int32_t Y = 0;
  bool operator==(const PlacementPoint&) const = default;
};

// Top-left corner of an item of itemWidth x itemHeight on a frame of frameWidth x
// frameHeight. Margins push the item away from the edge it is aligned to; in the centred
// positions they shift it left or up. Arithmetic is 32-bit signed, wrapping like the
// stored values it was designed for; halves truncate toward zero. Returns nothing for a
// position outside 0..8: the caller decides the fallback.
std::optional<PlacementPoint> WatermarkPlacement(int position, int32_t marginX, int32_t marginY,
                                                 int32_t frameWidth, int32_t frameHeight,
                                                 int32_t itemWidth, int32_t itemHeight);
