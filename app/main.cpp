// kolok!2: the mailer's entry point.
#include "app/startup.h"

int main(int argc, char** argv) {
    return kolok::runMailer(argc, argv);
}
