#pragma once
// Every classifier of the family, behind the one interface of
// classifiers/classifier.h: the search's network, the three that no setting
// selects, and the protein-group perceptron.
#include "classifiers/classifier.h"
#include "classifiers/fcn.h"
#include "classifiers/gradient_boosting.h"
#include "classifiers/logistic_regression.h"
#include "classifiers/mlp.h"
#include "classifiers/protein_group_mlp.h"
#include "classifiers/standard_scaler.h"
