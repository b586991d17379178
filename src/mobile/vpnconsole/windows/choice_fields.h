// An algorithm list of the policy editors: a drop-down list while the policy can be changed,
// a read-only field with the chosen text otherwise.
#pragma once

#include <QComboBox>
#include <QLineEdit>

#include "mobile/vpnconsole/core/policy_rules.h"

namespace korvell::console {

inline void show_choices(QComboBox* list, QLineEdit* text, const Choices& choices, bool editable) {
    list->clear();
    list->addItems(choices.texts);
    list->setCurrentIndex(choices.selected);
    text->setText(choices.texts.value(choices.selected));
    list->setVisible(editable);
    text->setVisible(!editable);
}

// The value the list's entry stands for.
inline std::uint8_t chosen_value(const QComboBox* list, const Choices& choices) {
    Choices now = choices;
    now.selected = list->currentIndex() < 0 ? choices.selected : list->currentIndex();
    return now.value();
}

}  // namespace korvell::console
