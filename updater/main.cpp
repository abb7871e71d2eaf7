#include "vlib.h"

int main()
{
    return 1;
}
