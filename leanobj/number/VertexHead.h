// The digits of a vertex line too long to hold, for the streaming rewrite's
// long-line pass-through: beside the number reads it mirrors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Characters.h"
#include "Numbers.h"

namespace leanobj {

// The start of a vertex line too long to be held, taken byte by byte and
// kept as a short line that reads the same: "v" and the first three
// numbers' texts, each set off by one space and cut down to what decides
// how it reads (a sign, the significant digits up to the 768 that decide a
// double and a 1 for any non-zero digit beyond them, and the exponent),
// and no more once a number cannot be read. The scan follows the number
// reads (number/ReadNumber-inl.h) run for run; the reads themselves then
// turn the short line into the rewritten one.
class VertexHead {
 public:
  // Significant digits that decide a double's value, at the most.
  static constexpr std::size_t kDecidingDigits = 768;
  // A decimal exponent beyond this puts any value out of a double's range.
  static constexpr std::int64_t kOutOfRange = 1000;

  VertexHead() { text_ = "v"; }

  const std::string& text() const { return text_; }
  // All three numbers' texts were taken; what follows is the tail.
  bool complete() const { return state_ == State::kDone && numbers_ == 3; }
  bool done() const { return state_ == State::kDone; }

  // Takes one byte; false when the byte is not part of the head (the tail
  // starts there, or nothing more of the line is read), and is not taken.
  bool Take(char c) {
    for (;;) {
      switch (state_) {
        case State::kMarker:
          state_ = State::kSpace;
          return true;  // the "v"
        case State::kSpace:
          if (IsSpace(c)) return true;
          StartNumber();
          state_ = State::kSign;
          continue;
        case State::kSign:
          state_ = State::kInteger;
          if (c == '+' || c == '-') {
            negative_ = c == '-';
            return true;
          }
          continue;
        case State::kInteger:
          if (IsDigit(c)) {
            Digit(c, false);
            return true;
          }
          state_ = State::kFractionStart;
          continue;
        case State::kFractionStart:
          state_ = State::kMantissaEnd;
          if (c == '.') {
            state_ = State::kFraction;
            return true;
          }
          continue;
        case State::kFraction:
          if (IsDigit(c)) {
            Digit(c, true);
            return true;
          }
          state_ = State::kMantissaEnd;
          continue;
        case State::kMantissaEnd:
          if (!any_digit_) {  // a sign or a point alone: no number
            state_ = State::kDone;
            return false;
          }
          state_ = State::kNumberEnd;
          if (c == 'e' || c == 'E') {
            state_ = State::kExponentSign;
            return true;
          }
          continue;
        case State::kExponentSign:
          state_ = State::kExponent;
          if (c == '+' || c == '-') {
            negative_exponent_ = c == '-';
            return true;
          }
          continue;
        case State::kExponent:
          if (IsDigit(c)) {
            // The conversion takes the exponent whole; the test of a value
            // out of range stops growing it at 100000.
            if (exponent_ < kSaturated) exponent_ = exponent_ * 10 + (c - '0');
            if (range_exponent_ < 100000)
              range_exponent_ = range_exponent_ * 10 + (c - '0');
            return true;
          }
          state_ = State::kNumberEnd;
          continue;
        case State::kNumberEnd:
          EndNumber();
          if (numbers_ == 3) {
            state_ = State::kDone;
            return false;
          }
          state_ = State::kSpace;
          continue;
        case State::kDone:
          return false;
      }
    }
  }

  // The line ends here: a number being taken ends too.
  void End() {
    if (state_ != State::kDone && state_ != State::kMarker &&
        state_ != State::kSpace)
      Take('\0');
    state_ = State::kDone;
  }

 private:
  enum class State {
    kMarker,
    kSpace,
    kSign,
    kInteger,
    kFractionStart,
    kFraction,
    kMantissaEnd,
    kExponentSign,
    kExponent,
    kNumberEnd,
    kDone,
  };

  // Far beyond any exponent that matters, far below overflowing.
  static constexpr std::int64_t kSaturated = std::int64_t(1) << 40;

  void StartNumber() {
    negative_ = negative_exponent_ = any_digit_ = beyond_ = false;
    digits_.clear();
    point_ = 0;
    exponent_ = range_exponent_ = 0;
  }

  void Digit(char c, bool after_point) {
    any_digit_ = true;
    if (digits_.empty() && c == '0') {
      if (after_point) --point_;  // a leading zero after the point
      return;
    }
    if (!after_point) ++point_;
    if (digits_.size() < kDecidingDigits)
      digits_ += c;
    else if (c != '0')
      beyond_ = true;
  }

  // Appends " [-]0.DIGITSeEXPONENT", or " [-]0" for a zero: a text that
  // reads as the number's own does. A value too large for a double cannot
  // be read, or reads as zero, by the position of its first digit and its
  // exponent up to 100000; then a text of the same outcome stands for it.
  void EndNumber() {
    ++numbers_;
    text_ += ' ';
    if (negative_) text_ += '-';
    if (digits_.empty()) {
      text_ += '0';
      return;
    }
    const std::int64_t exponent =
        point_ + (negative_exponent_ ? -exponent_ : exponent_);
    const bool too_large =
        point_ - 1 + (negative_exponent_ ? -range_exponent_ : range_exponent_) >
        0;
    std::string number;
    if (exponent >= -kOutOfRange && exponent <= kOutOfRange) {
      number = "0." + digits_ + (beyond_ ? "1" : "") + "e" +
               std::to_string(exponent);
      std::string padded = number;
      padded.append(kReadPadding, '\0');
      const char* at = padded.c_str();
      float value = 0;
      if (!ReadCoordinate(at, value)) number.clear();
    }
    if (number.empty()) number = too_large ? "0.1e99999" : "0.1e-99999";
    text_ += number;
  }

  State state_ = State::kMarker;
  std::string text_;
  int numbers_ = 0;
  bool negative_ = false;
  bool any_digit_ = false;
  std::string digits_;      // the significant digits kept
  bool beyond_ = false;     // a non-zero digit beyond those kept
  std::int64_t point_ = 0;  // where the point stands after the first digit
  bool negative_exponent_ = false;
  std::int64_t exponent_ = 0;
  std::int64_t range_exponent_ = 0;
};

}  // namespace leanobj
