/*
 * Encodes text with libqrencode and turns the square of modules into one string per row, top to
 * bottom.
 */
#include "libs/term/qr.h"

#include <qrencode.h>

#include <memory>

namespace term {

std::vector<std::string> qr_rows(std::string_view data) {
  // The encoder takes a C string, which would end at the first NUL.
  if (data.find('\0') != std::string_view::npos) return {};
  const std::string text{data};
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                 QRcode_free);
  if (!code) return {};
  std::vector<std::string> rows;
  const int w = code->width;
  rows.reserve(static_cast<std::size_t>(w));
  for (int y = 0; y < w; ++y) {
    std::string row;
    for (int x = 0; x < w; ++x) row += (code->data[y * w + x] & 1) ? "█" : " ";
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace term
