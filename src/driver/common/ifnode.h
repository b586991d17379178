// The Interface section of the parameter tree: a node for each interface in the table, named
// by its primary address, showing its addresses, counters and switches. The nodes follow the
// table: IfNodesRefresh brings them up to date, and the parameter-tree requests call it before
// they walk the tree.
#pragma once

namespace korvell::engine {

// Adds nodes for interfaces new to the table, renames those whose primary address changed
// and removes those no longer in it.
void IfNodesRefresh();
// Takes every node out of the section (device stop).
void IfNodesClear();
// Forgets the nodes without touching the tree, which is gone already (engine start).
void IfNodesForget();

}  // namespace korvell::engine
