// `vpnconsole --gallery DIR`: every window drawn over a ready-made stand-in context into
// DIR/NAME.png, for the eye and for the help pages.
#pragma once

#include <QString>
#include <QWidget>
#include <span>

namespace korvell::console {

class ConsoleContext;

struct GalleryRow {
    const char* name;
    QWidget* (*make)(ConsoleContext& ctx);
};

std::span<const GalleryRow> gallery_windows();

// Fills the stand-in library behind `ctx` with a few gateways, tunnels and policies.
void fill_gallery_store(ConsoleContext& ctx);

// 0 when every picture was written.
int run_gallery(const QString& directory);

}  // namespace korvell::console
