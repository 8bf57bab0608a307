// kv_flashread's entry point: the program lives in the library (flashread),
// so that its parts can be tested.
#include "flashread.h"

int main(int argc, char **argv)
{
    return flashread_main(argc, argv);
}
