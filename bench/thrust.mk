# The CUDA build of bench/recall.sh: Thrust examples that Debian's CUDA
# toolkit ships (package libthrust-dev), each compiled by nvcc, with a host
# compiler that Debian's nvcc supports.  Those chosen take seconds each;
# others take minutes.
NVCC = nvcc
NVCCFLAGS = -ccbin g++-11 -O2
EXAMPLES = version fill_copy_sequence repeated_range raw_reference_cast \
	basic_vector saxpy
# Debian's nvcc runs the ptxas found first along PATH: its own.
export PATH := /usr/bin:$(PATH)

all: $(EXAMPLES:=.o)

%.o: %.cu
	$(NVCC) $(NVCCFLAGS) -c $< -o $@
