# log
export X=1