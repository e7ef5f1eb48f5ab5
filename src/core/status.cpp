/*
 * Appends the library's text with its code, and the source position, only where their strings are
 * neither null nor empty.
 */
#include "core/status.h"

std::string describe(const engine_status& s) {
  std::string text = s.message;
  if (s.detail && *s.detail) text += std::string(" (") + s.detail + ", code " + std::to_string(s.code) + ")";
  if (s.file && *s.file) text += std::string(" at ") + s.file + ":" + std::to_string(s.line);
  return text;
}
