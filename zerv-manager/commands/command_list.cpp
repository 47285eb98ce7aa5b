/*
 * Builds the command table from ZERV_COMMAND_LIST once and looks rows up by id; the rows live for
 * the whole program, so the pointers returned stay valid.
 */
#include "command_list.h"

const std::vector<CommandRow>& CommandRows()
{
    // Each X row becomes a CommandRow initializer; ZERV_STEPS turns the parentheses of the steps
    // into braces, so () gives an empty step list.
    static const std::vector<CommandRow> rows = {
#define ZERV_COMMAND_ROW(name, id, place, label, scope, changes, steps, prompt, body) \
    {id,                                                                              \
     CommandPlace::place,                                                             \
     label,                                                                           \
     CommandScope::scope,                                                             \
     CommandChanges::changes,                                                         \
     std::vector<CommandStep>                                                         \
         ZERV_STEPS steps,                                                            \
     prompt,                                                                          \
     &body},
        ZERV_COMMAND_LIST(ZERV_COMMAND_ROW)
#undef ZERV_COMMAND_ROW
    };
    return rows;
}

const CommandRow* FindCommandRow(int id)
{
    for (const CommandRow& row : CommandRows())
        if (row.id == id)
            return &row;
    // No row carries this id.
    return nullptr;
}
