#include "core/startup.h"

#include <cstdio>

#include "platform/cp866.h"

namespace kolok {

int runMailer(int, char**) {
    printCp866(stdout, "\r\nThe Kolok! V1.0 Linux\r\n\n"_cp);
    printCp866(stdout, "Ошибка в файле конфигурации. Стоп :-(\n\n"_cp);
    printCp866(stdout, "Конец, код выхода 2\n"_cp);
    return 2;
}

} // namespace kolok
