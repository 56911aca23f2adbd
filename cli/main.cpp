// kimbx: the KIMBX-Manager's command line.
#include "cli/kimbx.h"

int main(int argc, char** argv) {
    return kimbx::cli::Run(argc, argv);
}
