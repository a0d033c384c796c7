// Colours and fonts as the program's stored layout names them.
#pragma once

#include "vcl/System.h"

/// A colour: 0x00BBGGRR for a plain colour, or a system colour (clBtnFace, clWindowText) that
/// follows the desktop's palette.
using TColor = std::int32_t;
constexpr TColor clSystemColor = static_cast<TColor>(0xFF000000u);
constexpr TColor clWindowText = clSystemColor | 8;
constexpr TColor clBtnFace = clSystemColor | 15;

enum TFontStyle { fsBold, fsItalic, fsUnderline, fsStrikeOut };
using TFontStyles = Set<TFontStyle>;
using TFontCharset = std::uint8_t;
constexpr TFontCharset DEFAULT_CHARSET = 1;

/// A font description. Height below 0 is the character height in pixels, above 0 the cell
/// height; 0 keeps the desktop's size. An empty or missing family falls back to the desktop's.
struct TFont {
    TFontCharset Charset = DEFAULT_CHARSET;
    TColor Color = clWindowText;
    int Height = 0;
    String Name;
    TFontStyles Style;
};
