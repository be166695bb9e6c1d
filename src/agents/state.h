// What an agent is doing, read from its screen every tick: it asks the user
// something, it shows that it is busy, or neither. The same rules serve every
// runtime; they look for the questions, menus, hints and spinners that the
// agents draw, and at the window title that they set.
#pragma once

#include "agents/agent.h"

namespace ruk {

class Screen;

// The reading of the active grid (the alternate one while it is shown),
// whatever the user scrolled back to: the 30 rows that end at the lower of
// the cursor's row and the last row with text, and the title.
AgentState screen_state(const Screen& screen);

// Takes one reading into the agent's state. Working ends only after two idle
// readings in a row (a redraw can blank the hint for a moment); work that
// ends while nobody is `viewing` the window leaves the agent `done`.
void update_agent_state(Agent& agent, AgentState reading, bool viewing);

}  // namespace ruk
