// The package interface of the runner library. A model author includes this
// header, subclasses BaseRunner and calls start().
#pragma once
