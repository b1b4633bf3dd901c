#include "job/job.h"

int main() { return klv::job_main(); }
