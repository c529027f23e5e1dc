// The mailer's main sequence: start-up, the chosen run and the closing lines.
#pragma once

namespace kolok {

// Runs the mailer with its command line; returns the exit code.
int runMailer(int argc, char** argv);

} // namespace kolok
