// The tool's entry point: everything it does lives in the library (app),
// so that both phases of main can be tested.
#include "app.h"

int main(int argc, char **argv)
{
    return appMain(argc, argv);
}
