#pragma once
// The data side of every prompt-edit request: the user message is a set of
// named blocks whose contents are JSON, so a prompt, a request or a test
// output can never open or close a block of its own; and the instruction
// texts that tell the model how to read them and how to answer.

#include "utils/json.h"

#include <QList>
#include <QPair>
#include <QString>

namespace qo::assistant {

using EditBlocks = QList<QPair<QString, Json>>;

// "<PROMPT_EDIT_INPUT>\n" + blocks + "\n</PROMPT_EDIT_INPUT>"; each block
// "<NAME>\n" + its JSON (indent 2, non-ASCII kept, & < > as \u escapes) +
// "\n</NAME>", separated by a blank line. A name must be a capital letter
// followed by capitals, digits or "_" (InvalidValueError otherwise).
QString tagged_edit_input(const EditBlocks& blocks);

// How the model must read the blocks; scoped adds the section-id rule.
QString edit_input_contract(bool scoped = true);

// The Auto's extra rules; protectCommon keeps System and common rules fixed.
QString auto_edit_rules(bool protectCommon);

// The system instruction of a revision request (the Auto wording when auto).
QString revision_instruction(bool autoEdit, bool protectCommon);

} // namespace qo::assistant
