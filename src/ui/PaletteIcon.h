#pragma once
// Icons drawn from the program's SVG resources in the colours of the desktop palette: the
// SVG's `currentColor` becomes the palette's button text colour (its disabled shade for a
// disabled command) and the accent colour becomes the palette's highlight, so one drawing
// serves light and dark themes at every size and device pixel ratio. Pictures are rendered
// when first asked for at a size and kept per size, mode and colour.
#include <QIcon>
#include <QString>

// `name` is the file name under :/icons without ".svg"; `tinted` false keeps the SVG's own
// colours (the program's picture).
QIcon PaletteIcon(const QString& name, bool tinted = true);
