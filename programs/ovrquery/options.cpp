// options.cpp
