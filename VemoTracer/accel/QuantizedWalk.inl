// Template body of WalkQuantizedTree; included by QuantizedWalk.h only.
